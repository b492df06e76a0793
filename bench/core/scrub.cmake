# The secret scrub that every log line and observer frame passes through:
# its cost per KB of ordinary text, with and without a secret in it.
tw_add_bench(scrub_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/scrub_bench.cpp DEPS nostr platform_core)
