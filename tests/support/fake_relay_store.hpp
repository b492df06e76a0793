#pragma once
// The fake relay's event store and query engine (no I/O). Internal to
// tests/support; the relay serialises every call.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nostr/event.hpp"
#include "nostr/filter.hpp"

namespace tw_test::relay_store {

enum class KindClass { regular, replaceable, ephemeral, addressable };
KindClass classify(std::uint64_t kind);

struct Entry {
  nostr::Event event;   // fields read leniently (missing ones empty)
  std::string json;     // the text served
};

// A /query filter: the NIP-01 part plus the relay's extensions.
struct QueryFilter {
  nostr::Filter filter;
  std::optional<std::string> before_id;  // cursor together with until
  std::optional<std::string> search;     // case-insensitive substring of the content
  std::vector<std::string> unknown_keys;  // accepted and ignored
};

// Reads one filter object; an error text for keys of the wrong type.
std::expected<QueryFilter, std::string> read_filter(const nlohmann::json& object);

struct SubmitResult {
  bool accepted = false;
  std::string message;  // "", "duplicate: ...", "blocked: ..."
  bool stored = false;  // false for ephemeral kinds and duplicates
};

class Store {
 public:
  // Stored as given, without any check or replacement.
  void seed(nlohmann::json object);
  // An event whose id and signature were verified.
  SubmitResult submit(const nostr::Event& event);

  // Union of the filters' results (each with its own limit), newest first.
  std::vector<const Entry*> query(const std::vector<QueryFilter>& filters) const;
  std::size_t count(const std::vector<QueryFilter>& filters) const;
  // Matches for a WebSocket REQ (plain NIP-01 filters).
  std::vector<const Entry*> query(const std::vector<nostr::Filter>& filters) const;

  std::vector<const Entry*> all() const;  // newest first
  void clear();
  // On equal created_at a replaceable or addressable event keeps NIP-01's
  // lower id, or with this set the last arrival (relays comparing with >=).
  void set_newest_arrival_wins_ties(bool on) { newest_arrival_wins_ties_ = on; }

 private:
  void insert(Entry entry);
  void erase_id(const std::string& id);
  void apply_deletion(const nostr::Event& deletion);
  // Ordered newest first: (created_at desc, id desc).
  struct Key {
    std::uint64_t created_at;
    std::string id;
    std::uint64_t seq;
    bool operator<(const Key& o) const;
  };
  std::map<Key, Entry> entries_;
  std::map<std::string, Key> by_id_;
  std::set<std::string> deleted_ids_;
  std::uint64_t seq_ = 0;
  bool newest_arrival_wins_ties_ = false;
};

}  // namespace tw_test::relay_store
