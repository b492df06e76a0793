# The async toolkit (platform::rt) and child processes (platform::process).
tw_add_library(platform_rt
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rt/rt_core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rt/rt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rt/process.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rt/process_async.cpp
  DEPS platform_core Boost::headers Threads::Threads)
