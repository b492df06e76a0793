tw_add_gtest(platform_json_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/json/json_decode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/json_rpc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json/json_rpc_io_test.cpp
  DEPS platform_json)
