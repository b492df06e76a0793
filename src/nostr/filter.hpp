#pragma once
// NIP-01 subscription filters: JSON form and matching against events.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr/event.hpp"

namespace nostr {

struct Filter {
  std::optional<std::vector<std::string>> ids;      // exact 64-hex ids
  std::optional<std::vector<std::string>> authors;  // exact 64-hex pubkeys
  std::optional<std::vector<std::uint16_t>> kinds;
  // "#e" -> {"..."}: key is the tag name without '#', one or more letters.
  std::map<std::string, std::vector<std::string>> tags;
  std::optional<std::uint64_t> since;
  std::optional<std::uint64_t> until;
  std::optional<std::uint64_t> limit;

  bool operator==(const Filter&) const = default;
};

struct FilterError {
  std::string detail;
  std::string message() const;  // "invalid filter: {detail}"
};

// Compact JSON object with keys sorted ("#x" tag keys sort before letters).
std::string to_json(const Filter&);
std::expected<Filter, FilterError> filter_from_json(std::string_view json);

// True when the event satisfies every condition the filter sets (limit is
// not a matching condition). An empty list in a field matches nothing.
bool matches(const Filter&, const Event&);
bool matches_any(const std::vector<Filter>&, const Event&);

}  // namespace nostr
