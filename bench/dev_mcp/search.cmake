# Near-miss literals: str_replace's search on a 10 MiB file and the built-in
# rg on 100 lines of 1 MiB, each next to memmem alone on the same bytes.
tw_add_bench(search_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/search_bench.cpp DEPS tw_dev_mcp)
