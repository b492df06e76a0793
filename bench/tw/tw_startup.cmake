# Start-up of the `tw` client compared with its floor: an empty program
# linked against libcurl only. Run bench/tw/tw_startup.sh <build dir>.
add_executable(tw_startup_floor ${CMAKE_CURRENT_LIST_DIR}/tw_startup.c)
target_link_libraries(tw_startup_floor PRIVATE CURL::libcurl)
