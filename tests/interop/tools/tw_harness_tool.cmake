# Command-line bridge for tw_harness.test.mjs: observer frames and turn metrics.
if(TARGET tw_harness_services)
  tw_add_program(tw_harness_tool SOURCES ${CMAKE_CURRENT_LIST_DIR}/tw_harness_tool.cpp
    DEPS tw_harness_services nlohmann_json::nlohmann_json)
  set_target_properties(tw_harness_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/interop)
endif()
