# tw-dev-mcp: a `true` shell command through a whole tools/call round trip.
tw_add_bench(dev_mcp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dev_mcp_bench.cpp DEPS platform_rt)
if(TARGET dev_mcp_bench)
  target_compile_definitions(dev_mcp_bench PRIVATE TW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(TARGET tw-dev-mcp)
    add_dependencies(dev_mcp_bench tw-dev-mcp)
  endif()
endif()
