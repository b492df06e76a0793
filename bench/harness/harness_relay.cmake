tw_add_bench(harness_relay_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/harness_relay_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/observer_fit_bench.cpp
  DEPS tw_harness_relay tw_harness platform_net)
if(TARGET harness_relay_bench)
  target_compile_options(harness_relay_bench PRIVATE -Wno-mismatched-new-delete)
endif()
