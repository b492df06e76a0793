tw_add_bench(harness_filter_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/harness_filter_bench.cpp
  DEPS tw_harness)
