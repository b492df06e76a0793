tw_add_gtest(platform_yaml_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/yaml/yaml_test.cpp
  DEPS platform_yaml)
