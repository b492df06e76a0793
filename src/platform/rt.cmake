# The async toolkit (platform::rt) and child processes (platform::process).
tw_add_library(platform_rt
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rt_core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_async.cpp
  DEPS platform_core Boost::headers Threads::Threads)
