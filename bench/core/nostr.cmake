tw_add_bench(nostr_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nostr_bench.cpp
  DEPS nostr tw_secp256k1)
