tw_add_library(platform_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
    ${CMAKE_CURRENT_LIST_DIR}/uuid.cpp
    ${CMAKE_CURRENT_LIST_DIR}/time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rt/line_outlet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scrub.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ignore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sniff.cpp
    ${CMAKE_CURRENT_LIST_DIR}/args.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diff.cpp
  DEPS OpenSSL::Crypto Boost::url fmt::fmt
  PRIVATE_DEPS Threads::Threads)
# spdlog is compiled into log.cpp, its one user, over the shared fmt:
# loading spdlog's shared library costs each program start nearly as much as
# libstdc++ does (its registry is built before main), while header-only fmt
# would add three seconds of compile time to every unit that formats.
target_compile_definitions(platform_core PRIVATE SPDLOG_FMT_EXTERNAL)
