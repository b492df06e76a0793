tw_add_gtest(platform_net_test LABEL integration
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/net/http_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/http_pool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/http_server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/ws_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/trust_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net/net_test_ca.cpp
  DEPS platform_net platform_rt)
