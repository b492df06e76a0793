tw_add_gtest(platform_net_test LABEL integration
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/http_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/http_server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ws_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/net_test_ca.cpp
  DEPS platform_net platform_rt)
