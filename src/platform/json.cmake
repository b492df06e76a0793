# Strict JSON reading, typed decoding and the newline-delimited JSON-RPC
# transport shared by the ACP and MCP layers.
tw_add_library(platform_json
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/json/json_decode.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/jsonrpc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/jsonrpc_io.cpp
  DEPS platform_core nlohmann_json::nlohmann_json Threads::Threads Boost::headers)
