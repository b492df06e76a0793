#pragma once
// Small helpers shared by the authorization-event modules. Internal to nostr.
#include <optional>
#include <string_view>

#include "nostr/event.hpp"

namespace nostr::detail {

// Value of the first tag named `name` that has a value.
inline std::optional<std::string_view> first_tag_value(const Event& event, std::string_view name) {
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == name) return std::string_view(tag[1]);
  }
  return std::nullopt;
}

inline bool has_tag_value(const Event& event, std::string_view name, std::string_view value) {
  for (const auto& tag : event.tags) {
    if (tag.size() >= 2 && tag[0] == name && tag[1] == value) return true;
  }
  return false;
}

inline bool has_tag(const Event& event, std::string_view name) {
  for (const auto& tag : event.tags) {
    if (!tag.empty() && tag[0] == name) return true;
  }
  return false;
}

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits "Nostr <token>" (scheme compared ignoring case); nullopt otherwise.
inline std::optional<std::string_view> nostr_token(std::string_view header) {
  constexpr std::string_view kScheme = "Nostr ";
  if (header.size() < kScheme.size() || !iequals(header.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  return header.substr(kScheme.size());
}

inline std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace nostr::detail
