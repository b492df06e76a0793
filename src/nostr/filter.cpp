/*
 * Converts filters to and from JSON and decides whether an event satisfies them. filter_from_json
 * checks each member it knows and stops at the first bad one, leaving members that were not given
 * unset. matches then treats an unset member as no condition, requires the set ones together, and
 * accepts any one value within a list. matches_any joins several filters as alternatives.
 */
#include "nostr/filter.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include "platform/json/json_decode.hpp"

namespace nostr {
namespace {

using nlohmann::json;

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Names of more than one letter pass as well; digits, signs and the empty name do not.
bool is_tag_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::unexpected<FilterError> bad(std::string detail) { return std::unexpected(FilterError{std::move(detail)}); }

std::expected<std::vector<std::string>, FilterError> string_list(const json& value, const std::string& key) {
  if (!value.is_array()) return bad("\"" + key + "\" must be an array of strings");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& v : value) {
    if (!v.is_string()) return bad("\"" + key + "\" must be an array of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::expected<std::uint64_t, FilterError> timestamp(const json& value, const std::string& key) {
  // The parser stores non-negative whole numbers as unsigned, so -1 and 5.0 both fail here.
  if (!value.is_number_unsigned()) return bad("\"" + key + "\" must be a non-negative integer");
  return value.get<std::uint64_t>();
}

}  // namespace

std::string FilterError::message() const { return "invalid filter: " + detail; }

// Unset members are left out, but a list that is set and empty is written as []. The difference
// matters, because matches lets no event through an empty list.
std::string to_json(const Filter& filter) {
  json out = json::object();  // nlohmann's object keeps keys sorted
  if (filter.ids) out["ids"] = *filter.ids;
  if (filter.authors) out["authors"] = *filter.authors;
  if (filter.kinds) out["kinds"] = *filter.kinds;
  for (const auto& [name, values] : filter.tags) out["#" + name] = values;
  if (filter.since) out["since"] = *filter.since;
  if (filter.until) out["until"] = *filter.until;
  if (filter.limit) out["limit"] = *filter.limit;
  // With the replace handler, invalid UTF-8 in a value becomes the replacement character; the
  // default handler would throw.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::expected<Filter, FilterError> filter_from_json(std::string_view text) {
  auto read = platform::json::parse(text);
  if (!read) return bad("not valid JSON");
  const json doc = std::move(*read);
  if (!doc.is_object()) return bad("not a JSON object");
  Filter filter;
  for (const auto& [key, value] : doc.items()) {
    if (key == "ids" || key == "authors") {
      auto list = string_list(value, key);
      if (!list) return std::unexpected(list.error());
      (key == "ids" ? filter.ids : filter.authors) = std::move(*list);
    } else if (key == "kinds") {
      if (!value.is_array()) return bad("\"kinds\" must be an array of integers");
      std::vector<std::uint16_t> kinds;
      for (const auto& v : value) {
        // The range test must come before the cast, which would otherwise turn 65537 into kind 1.
        if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 65535) {
          return bad("\"kinds\" must hold integers from 0 to 65535");
        }
        kinds.push_back(static_cast<std::uint16_t>(v.get<std::uint64_t>()));
      }
      filter.kinds = std::move(kinds);
    } else if (key == "since" || key == "until" || key == "limit") {
      auto t = timestamp(value, key);
      if (!t) return std::unexpected(t.error());
      (key == "since" ? filter.since : key == "until" ? filter.until : filter.limit) = *t;
    } else if (key.size() > 1 && key[0] == '#') {
      std::string name = key.substr(1);
      if (!is_tag_name(name)) return bad("tag filter \"" + key + "\" must name letters only");
      auto list = string_list(value, key);
      if (!list) return std::unexpected(list.error());
      filter.tags[name] = std::move(*list);
    }
    // Other members (e.g. "search") are extensions this matcher does not apply.
  }
  return filter;
}

// A filter with nothing set matches every event. Ids and authors are compared as whole strings, so
// a prefix or a different letter case does not match. Both time bounds are inclusive: since 100
// and until 200 accept 100 and 200. The limit plays no part here; applying it is up to the caller.
bool matches(const Filter& filter, const Event& event) {
  if (filter.ids && !contains(*filter.ids, event.id)) return false;
  if (filter.authors && !contains(*filter.authors, event.pubkey)) return false;
  if (filter.kinds && std::find(filter.kinds->begin(), filter.kinds->end(), event.kind) == filter.kinds->end()) {
    return false;
  }
  if (filter.since && event.created_at < *filter.since) return false;
  if (filter.until && event.created_at > *filter.until) return false;
  for (const auto& [name, values] : filter.tags) {
    // Each tag name in the filter needs at least one event tag with that name whose second element
    // is listed. With "t" set to a and b, the tag ["t","b","c"] matches, but ["t","c","b"] does
    // not. The size test protects the access to tag[1].
    bool found = std::any_of(event.tags.begin(), event.tags.end(), [&](const Tag& tag) {
      return tag.size() >= 2 && tag[0] == name && contains(values, tag[1]);
    });
    if (!found) return false;
  }
  return true;
}

// An empty list of filters matches nothing, unlike a list that holds one empty filter.
bool matches_any(const std::vector<Filter>& filters, const Event& event) {
  return std::any_of(filters.begin(), filters.end(), [&](const Filter& f) { return matches(f, event); });
}

}  // namespace nostr
