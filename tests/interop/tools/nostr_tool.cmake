# Command-line bridge for nostr.test.mjs: one JSON request on stdin, one JSON answer on stdout.
tw_add_program(nostr_tool SOURCES ${CMAKE_CURRENT_LIST_DIR}/nostr_tool.cpp
  DEPS nostr nlohmann_json::nlohmann_json)
set_target_properties(nostr_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/interop)
