tw_add_gtest(platform_core_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hex_test.cpp
  DEPS platform_core)
