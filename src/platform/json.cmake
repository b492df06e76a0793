# Strict JSON reading, typed decoding and the newline-delimited JSON-RPC
# transport shared by the ACP and MCP layers.
tw_add_library(platform_json
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/json/json_errors.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/json_document.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/json_budget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/json_scanner.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/json_exact.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/json_decoders.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/jsonrpc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/jsonrpc_io.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/json_scrub.cpp
  DEPS platform_core nlohmann_json::nlohmann_json Threads::Threads Boost::headers)
