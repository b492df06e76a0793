# Strict YAML reading (untyped tree over yaml-cpp), for the typed readers of
# workflow definitions and persona packs.
tw_add_library(platform_yaml
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/yaml.cpp
  DEPS platform_core
  PRIVATE_DEPS yaml-cpp)
