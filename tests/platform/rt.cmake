tw_add_gtest(platform_rt_test LABEL unit
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/rt/rt_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rt/process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rt/line_outlet_test.cpp
  DEPS platform_rt)
