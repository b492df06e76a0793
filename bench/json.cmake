# The bounded JSON reader on ordinary messages: an event and a relay answer,
# as a generic value and as the tree the typed decoders walk.
tw_add_bench(json_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp DEPS platform_json)
