# Command-line bridge for tw_cli.test.mjs: one JSON request on stdin, one JSON answer on stdout.
tw_add_program(tw_cli_tool SOURCES ${CMAKE_CURRENT_LIST_DIR}/tw_cli_tool.cpp
  DEPS tw_cli tw_ws_client nlohmann_json::nlohmann_json)
set_target_properties(tw_cli_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/interop)
