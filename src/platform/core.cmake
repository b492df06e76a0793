# Text checks and ignore rules: all that the rg and tree commands use of
# this folder besides child processes, in a library of its own so that those
# short-lived commands link nothing heavier.
tw_add_library(platform_base
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ignore.cpp)
# {fmt}'s compiled part, linked in (see fmt.cpp); the headers are Debian's.
tw_add_library(platform_fmt SOURCES ${CMAKE_CURRENT_LIST_DIR}/fmt.cpp)
get_target_property(tw_fmt_includes fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
if(tw_fmt_includes)
  target_include_directories(platform_fmt SYSTEM PUBLIC ${tw_fmt_includes})
endif()
# The headers' shared-library settings stay as they were: the same units
# (and their cached objects) as with the shared library.
target_compile_definitions(platform_fmt PUBLIC FMT_SHARED)
tw_add_library(platform_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/uuid.cpp
    ${CMAKE_CURRENT_LIST_DIR}/time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rt/line_outlet.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scrub.cpp
    ${CMAKE_CURRENT_LIST_DIR}/crypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sniff.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_header.cpp
    ${CMAKE_CURRENT_LIST_DIR}/args.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diff.cpp
    ${CMAKE_CURRENT_LIST_DIR}/utf8_files.cpp
  DEPS platform_base OpenSSL::Crypto Boost::url platform_fmt
  PRIVATE_DEPS Threads::Threads)
# spdlog is compiled into log.cpp, its one user, over fmt:
# loading spdlog's shared library costs each program start nearly as much as
# libstdc++ does (its registry is built before main), while header-only fmt
# would add three seconds of compile time to every unit that formats.
target_compile_definitions(platform_core PRIVATE SPDLOG_FMT_EXTERNAL)
