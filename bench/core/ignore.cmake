# The ignore-rule glob matcher on rules of many "**/" against deep paths.
tw_add_bench(ignore_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ignore_bench.cpp DEPS platform_core)
