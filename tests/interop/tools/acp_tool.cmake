# Command-line bridge for acp.test.mjs: drives an ACP agent with the harness's
# ACP client and reports what happened.
if(TARGET tw_harness_acp)
  tw_add_program(acp_tool SOURCES ${CMAKE_CURRENT_LIST_DIR}/acp_tool.cpp
    DEPS tw_harness_acp tw_harness nlohmann_json::nlohmann_json)
  set_target_properties(acp_tool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/interop)
endif()
