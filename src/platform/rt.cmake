# Child processes (platform::process) without the async parts: what the
# short-lived rg command and the program fronts use.
tw_add_library(platform_process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rt/process.cpp
  DEPS Threads::Threads)
# The async toolkit (platform::rt) and the async parts of child processes.
tw_add_library(platform_rt
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rt/rt_core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rt/rt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rt/process_async.cpp
  DEPS platform_process platform_core Boost::headers Threads::Threads)
