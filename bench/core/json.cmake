# The bounded JSON reader beside nlohmann's own parser on ordinary messages
# (an event, a relay answer, a discovery answer): the tree, the generic value
# and a typed decode; and what the tree takes per byte for honest and
# tiny-value shapes.
tw_add_bench(json_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp DEPS platform_json)
