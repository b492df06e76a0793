# str_replace with replace_all on every line of a 1 MB file, next to sed
# doing the same replacement on the same file.
tw_add_bench(str_replace_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/str_replace_bench.cpp DEPS tw_dev_mcp)
