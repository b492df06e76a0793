# Strict YAML reading (untyped tree over yaml-cpp), for the typed readers of
# workflow definitions and persona packs.
tw_add_library(platform_yaml
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/yaml/yaml.cpp
    ${CMAKE_CURRENT_LIST_DIR}/yaml/yaml_decode.cpp
  DEPS platform_core platform_json
  PRIVATE_DEPS tw_yaml_cpp)
