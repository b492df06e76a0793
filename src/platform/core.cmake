tw_add_library(platform_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hex.cpp
  DEPS OpenSSL::Crypto)
