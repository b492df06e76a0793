# Network facilities: the libcurl HTTP client (async on the io thread and a
# blocking form), the WebSocket client and the small HTTP server (Beast for
# its HTTP) with their frames (ws_frame).
tw_add_library(platform_net
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/net/http.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/http_curl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/ws.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/ws_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/tls_trust.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/http_server.cpp
  DEPS platform_core platform_rt CURL::libcurl OpenSSL::SSL OpenSSL::Crypto Threads::Threads Boost::headers)
