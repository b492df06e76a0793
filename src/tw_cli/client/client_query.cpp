#include <algorithm>
#include <nlohmann/json.hpp>
#include <limits>
#include <optional>
#include <unordered_set>

#include "platform/json/json_decode.hpp"
#include "platform/utf8.hpp"
#include "tw_cli/client/client.hpp"

namespace tw_cli::client {
namespace {

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::expected<std::string, CliError> TwClient::query(const nlohmann::json& filter) const {
  return query_multi(std::span<const nlohmann::json>(&filter, 1));
}

std::expected<std::string, CliError> TwClient::query_multi(std::span<const nlohmann::json> filters) const {
  std::string body;
  try {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& f : filters) arr.push_back(f);
    body = arr.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(CliError::other(std::string("filter serialization failed: ") + e.what()));
  }
  std::string url = base_url_ + "/query";
  // An answer can be megabytes of member lists: its body is moved out, not copied.
  return with_retry_body<std::string>([&] { return send_signed("POST", url, body); },
                                      [](HttpResponse& r) -> std::expected<std::string, CliError> {
                                        if (r.status >= 200 && r.status <= 299 && !r.body_lost) return std::move(r.body);
                                        return handle_response(r);
                                      });
}

std::expected<std::string, CliError> TwClient::query_within(const nlohmann::json& filter,
                                                           std::chrono::milliseconds bound,
                                                           std::string_view timeout_message) const {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + bound;
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
  std::string body;
  try {
    body = nlohmann::json::array({filter}).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(CliError::other(std::string("filter serialization failed: ") + e.what()));
  }
  const std::string url = base_url_ + "/query";
  for (unsigned attempt = 0;; ++attempt) {
    if (left().count() <= 0) return std::unexpected(CliError::other(std::string(timeout_message)));
    auto auth = sign_nip98(keys_, "POST", url, body);
    if (!auth) return std::unexpected(auth.error());
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Authorization", std::move(*auth)}, {"Content-Type", "application/json"}};
    with_auth_tag(req.headers);
    req.body = body;
    req.timeout = left();
    auto answer = send(req);
    std::expected<std::string, CliError> out =
        answer ? handle_response(*answer) : std::expected<std::string, CliError>(std::unexpected(answer.error()));
    if (out) return out;
    if (left().count() <= 0) return std::unexpected(CliError::other(std::string(timeout_message)));
    auto pause = retry_pause(out.error(), attempt, jitter_source());
    if (!pause) return out;
    // The next attempt could not start before the bound.
    if (*pause >= left()) return std::unexpected(CliError::other(std::string(timeout_message)));
    sleep(*pause);
  }
}

std::expected<void, CliError> advance_query_cursor(nlohmann::json& filter,
                                                   std::span<const nlohmann::json> page) {
  if (page.empty()) return {};
  const nlohmann::json& last = page.back();
  std::optional<std::uint64_t> created_at;
  if (last.is_object() && last.contains("created_at")) created_at = non_negative_integer(last["created_at"]);
  if (!created_at) return std::unexpected(CliError::other("query event missing created_at"));
  if (!last.contains("id") || !last["id"].is_string() || !is_hex64(last["id"].get_ref<const std::string&>()))
    return std::unexpected(CliError::other("query event missing valid id"));
  // Ids go into filters in their canonical lower-case form.
  std::string id = platform::utf8::to_ascii_lower(last["id"].get_ref<const std::string&>());

  // A relay that ignores the cursor would hand the same page back forever.
  if (filter.contains("until")) {
    if (auto old_until = non_negative_integer(filter["until"])) {
      bool same_id = filter.contains("before_id") && filter["before_id"].is_string() &&
                     platform::utf8::to_ascii_lower(filter["before_id"].get_ref<const std::string&>()) == id;
      if (*created_at > *old_until || (*created_at == *old_until && same_id))
        return std::unexpected(CliError::other("query cursor did not advance"));
    }
  }
  filter["until"] = *created_at;
  filter["before_id"] = id;
  return {};
}

std::expected<std::size_t, CliError> TwClient::query_pages_each(nlohmann::json filter,
                                                                std::optional<std::uint32_t> max,
                                                                const EventVisitor& visit, bool* cut) const {
  namespace pj = platform::json;
  std::size_t visited = 0;
  if (cut) *cut = false;
  if (!filter.is_object()) return std::unexpected(CliError::other("query filter must be a JSON object"));
  if (max && *max == 0) return visited;
  // A relay may cap any answer below the limit asked, and says nothing when
  // it does: a short page is no end. The read goes on below the last event
  // of each page until a page brings nothing new, or until `max`; at `max`
  // one more event is asked for, so a cut list is told from a whole one.
  // Ids already seen (a relay that repeats the border second) are skipped.
  std::unordered_set<std::string> seen;
  for (;;) {
    std::uint32_t page_limit = kQueryPageLimit;
    if (max) page_limit = visited >= *max ? 1 : std::min<std::uint32_t>(*max - static_cast<std::uint32_t>(visited), kQueryPageLimit);
    filter["limit"] = page_limit;
    auto body = query(filter);
    if (!body) return std::unexpected(body.error());
    // Events with a member name given twice are refused, not read as its last value.
    pj::ParseOptions strict;
    strict.refuse_duplicate_keys = true;
    auto parsed = pj::Document::parse(*body, strict);
    if (!parsed) return std::unexpected(CliError::other("failed to parse query response: " + parsed.error().message()));
    // The answer's text is no longer needed once its tree is built.
    std::string().swap(*body);
    const auto& root = parsed->root();
    if (!root.is_array()) {
      return std::unexpected(CliError::other("failed to parse query response: " +
                                             pj::text::invalid_type(root.unexpected(), "a sequence")));
    }
    std::vector<pj::Node> events;
    for (const pj::Node& e : root.items()) {
      if (!e.is_object()) return std::unexpected(CliError::other("failed to parse query response: expected a JSON array of events"));
      events.push_back(e);
    }
    if (events.empty()) break;
    // An event is told from those already read by its id; one without an id
    // (a malformed record a command still shows) by its whole text.
    auto key_of = [](const pj::Node& e) {
      auto id = e.find("id");
      if (id && id->is_string()) return std::string(id->as_string());
      return pj::to_value(e).dump();
    };
    // A page that brings nothing new ends the read: a relay that answers the
    // same page again (it ignores the cursor, or many replaceable records
    // share one second) has nothing more to give, and that is no error.
    if (std::none_of(events.begin(), events.end(), [&](const pj::Node& e) { return !seen.contains(key_of(e)); }))
      break;
    // The cursor continues below the oldest event that can carry it: the
    // last one in the relay's newest-first order with a usable time and id.
    // A page with none has no way on.
    auto cursor_of = [&](const pj::Node& e) {
      nlohmann::json last = nlohmann::json::object();
      if (auto c = e.find("created_at")) last["created_at"] = pj::to_value(*c);
      if (auto id = e.find("id")) last["id"] = pj::to_value(*id);
      return last;
    };
    std::optional<nlohmann::json> cursor;
    for (auto it = events.rbegin(); it != events.rend() && !cursor; ++it) {
      auto candidate = cursor_of(*it);
      nlohmann::json probe = nlohmann::json::object();
      if (advance_query_cursor(probe, std::span<const nlohmann::json>(&candidate, 1))) cursor = std::move(candidate);
    }
    if (!cursor) cursor = cursor_of(events.back());
    if (auto adv = advance_query_cursor(filter, std::span<const nlohmann::json>(&*cursor, 1)); !adv)
      return std::unexpected(adv.error());
    for (const auto& e : events) {
      if (!seen.insert(key_of(e)).second) continue;
      if (max && visited >= *max) {
        if (cut) *cut = true;
        return visited;
      }
      if (auto r = visit(e); !r) return std::unexpected(r.error());
      ++visited;
    }
  }
  return visited;
}

std::expected<std::vector<nlohmann::json>, CliError> TwClient::query_pages(
    nlohmann::json filter, std::optional<std::uint32_t> max, bool* cut) const {
  std::vector<nlohmann::json> result;
  auto visited = query_pages_each(
      std::move(filter), max,
      [&result](const platform::json::Node& e) {
        result.push_back(platform::json::to_value(e));
        return std::expected<void, CliError>();
      },
      cut);
  if (!visited) return std::unexpected(visited.error());
  return result;
}

std::expected<std::string, CliError> TwClient::query_multi_whole(std::span<const nlohmann::json> filters,
                                                                  bool* cut) const {
  if (cut) *cut = false;
  std::vector<nlohmann::json> all;
  std::unordered_set<std::string> ids;
  for (const auto& f : filters) {
    if (!f.is_object()) return std::unexpected(CliError::other("query filter must be a JSON object"));
    // A filter's own limit is the caller's bound; without one, everything.
    std::optional<std::uint32_t> max;
    if (auto it = f.find("limit"); it != f.end()) {
      auto n = non_negative_integer(*it);
      if (!n) return std::unexpected(CliError::other("query filter limit must be a non-negative integer"));
      max = static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, std::numeric_limits<std::uint32_t>::max() - 1));
    }
    nlohmann::json filter = f;
    bool this_cut = false;
    std::expected<std::vector<nlohmann::json>, CliError> events;
    if (max == 0u) {
      // A limit of 0 asks the relay for no stored events: that one request
      // goes as asked, with nothing to page.
      auto body = query(filter);
      if (!body) return std::unexpected(body.error());
      auto parsed = nlohmann::json::parse(*body, nullptr, false);
      if (parsed.is_discarded() || !parsed.is_array())
        return std::unexpected(CliError::other("failed to parse relay response: expected a JSON array of events"));
      events = parsed.get<std::vector<nlohmann::json>>();
    } else {
      filter.erase("limit");
      events = query_pages(std::move(filter), max, &this_cut);
    }
    if (!events) {
      // The commands' own words for an answer that is no list of events.
      constexpr std::string_view kPaged = "failed to parse query response: ";
      if (events.error().kind() == CliError::Kind::Other && events.error().detail().starts_with(kPaged))
        return std::unexpected(
            CliError::other("failed to parse relay response: " + events.error().detail().substr(kPaged.size())));
      return std::unexpected(events.error());
    }
    if (cut && this_cut) *cut = true;
    for (auto& e : *events) {
      // The union of several filters holds each event once, as one answer would.
      if (e.is_object() && e.contains("id") && e["id"].is_string() && !ids.insert(e["id"].get<std::string>()).second)
        continue;
      all.push_back(std::move(e));
    }
  }
  // Several filters' events newest first, as one relay answer lists them; a
  // single filter keeps the relay's order (a search's ranking).
  if (filters.size() > 1)
    std::stable_sort(all.begin(), all.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    auto at = [](const nlohmann::json& e) {
      if (e.is_object() && e.contains("created_at"))
        if (auto n = non_negative_integer(e["created_at"])) return *n;
      return std::uint64_t{0};
    };
    return at(a) > at(b);
  });
  try {
    return nlohmann::json(std::move(all)).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(CliError::other(std::string("failed to parse query response: ") + e.what()));
  }
}

std::expected<std::vector<nlohmann::json>, CliError> TwClient::query_all(nlohmann::json filter) const {
  return query_pages(std::move(filter), std::nullopt);
}

std::expected<std::vector<nlohmann::json>, CliError> TwClient::query_paginated(nlohmann::json filter,
                                                                               std::uint32_t max) const {
  return query_pages(std::move(filter), max);
}

std::expected<std::vector<nlohmann::json>, CliError> TwClient::query_all_bounded(nlohmann::json filter,
                                                                                 std::uint32_t bound) const {
  if (bound == std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(CliError::other("query bound is too large"));
  bool cut = false;
  auto events = query_pages(std::move(filter), bound, &cut);
  if (!events) return events;
  if (cut)
    return std::unexpected(CliError::other("query exceeded the exhaustive " + std::to_string(bound) +
                                           "-event bound; narrow the query or retry"));
  return events;
}

std::string normalize_events(std::span<const nlohmann::json> events) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : events) {
    nlohmann::json n = nlohmann::json::object();
    auto str = [&](const char* key) -> nlohmann::json {
      if (e.is_object() && e.contains(key) && e[key].is_string()) return e[key];
      return "";
    };
    auto num = [&](const char* key) -> nlohmann::json {
      if (e.is_object() && e.contains(key))
        if (auto v = non_negative_integer(e[key])) return *v;
      return 0;
    };
    n["content"] = str("content");
    n["created_at"] = num("created_at");
    n["id"] = str("id");
    n["kind"] = num("kind");
    n["pubkey"] = str("pubkey");
    if (e.is_object() && e.contains("sig") && e["sig"].is_string()) n["sig"] = e["sig"];
    n["tags"] = (e.is_object() && e.contains("tags")) ? e["tags"] : nlohmann::json::array();
    out.push_back(std::move(n));
  }
  try {
    return out.dump();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

}  // namespace tw_cli::client
