# Command-line bridge for tw_core.test.mjs: one JSON request on stdin, one JSON answer on stdout.
tw_add_program(tw_core_tool SOURCES ${CMAKE_CURRENT_LIST_DIR}/tw_core_tool.cpp
  DEPS tw_core nlohmann_json::nlohmann_json)
set_target_properties(tw_core_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/interop)
