tw_add_gtest(platform_core_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hex_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/uuid_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/time_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scrub_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crypto_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/base64_test.cpp
  DEPS platform_core)
# Ignore rules checked against git itself.
if(TARGET tw_test_support)
  tw_add_gtest(platform_ignore_test LABEL integration
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ignore_test.cpp
    DEPS platform_core tw_test_support)
endif()
tw_add_gtest(platform_diff_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/diff_test.cpp
  DEPS platform_core)
