#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <limits>
#include <optional>
#include <unordered_map>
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

namespace {

namespace pj = platform::json;

// The most events one answer is taken to hold on a relay that publishes no
// limit of its own (the common relay libraries' maximum).
constexpr std::uint32_t kDefaultRelayCap = 1000;
// The most events a read of a whole list takes before it fails as too
// large: far past any honest list, short of what would hold the command.
constexpr std::uint32_t kWholeReadCeiling = 100'000;
// No relay is known to cut an answer below this many events: a second that
// comes back smaller than this is whole.
constexpr std::size_t kSmallestRelayCap = 100;

std::optional<std::uint64_t> second_of(const pj::Node& e) {
  auto c = e.find("created_at");
  if (!c) return std::nullopt;
  if (c->kind() == pj::Kind::unsigned_integer) return c->as_unsigned();
  if (c->kind() == pj::Kind::signed_integer && c->as_signed() >= 0) return static_cast<std::uint64_t>(c->as_signed());
  return std::nullopt;
}

// An event is told from those already read by its id; one without an id (a
// malformed record a command still shows) by its whole text.
std::string key_of(const pj::Node& e) {
  auto id = e.find("id");
  if (id && id->is_string()) return std::string(id->as_string());
  return pj::to_value(e).dump();
}

}  // namespace

std::expected<std::size_t, CliError> TwClient::query_pages_each(nlohmann::json filter,
                                                                std::optional<std::uint32_t> max,
                                                                const EventVisitor& visit, bool* cut) const {
  std::size_t visited = 0;
  if (cut) *cut = false;
  if (!filter.is_object()) return std::unexpected(CliError::other("query filter must be a JSON object"));
  if (max && *max == 0) return visited;
  // A read of the whole has a ceiling too: a relay whose pages never run out
  // must neither hold the command forever nor grow it without bound.
  const bool whole = !max;
  if (whole) max = kWholeReadCeiling;
  bool passed = false;
  auto done = [&]() -> std::expected<std::size_t, CliError> {
    if (whole && passed)
      return std::unexpected(CliError::other("query exceeded the exhaustive " + std::to_string(kWholeReadCeiling) +
                                             "-event bound; narrow the query or retry"));
    return visited;
  };
  // The caller's own filter: the base of a second read again, and how a
  // warning names the list.
  nlohmann::json asked = filter;
  asked.erase("limit");
  // A relay may cap any answer below the limit asked, and says nothing when
  // it does: a short page is no end. The read goes on below the last event
  // of each page until a page brings nothing new, or until `max`; at `max`
  // one more event is asked for, so a cut list is told from a whole one.
  // Ids already seen (a relay whose `until` is inclusive and that knows no
  // `before_id` gives the border second again) are skipped and do not count.
  std::unordered_set<std::string> seen;
  std::unordered_map<std::uint64_t, std::uint64_t> seen_per_second;
  bool repeats = false;
  std::size_t largest_answer = 0;
  std::optional<std::uint32_t> relay_cap;

  // One answer, checked to be a list of event objects.
  auto fetch = [&](const nlohmann::json& f) -> std::expected<pj::Document, CliError> {
    auto body = query(f);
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
    for (const pj::Node& e : root.items())
      if (!e.is_object()) return std::unexpected(CliError::other("failed to parse query response: expected a JSON array of events"));
    return std::move(*parsed);
  };
  // Hands an event not read before to `visit`; true once `max` is passed.
  auto take = [&](const pj::Node& e) -> std::expected<bool, CliError> {
    std::string key = key_of(e);
    if (seen.contains(key)) return false;
    if (max && visited >= *max) {
      passed = true;
      if (cut) *cut = true;
      return true;
    }
    seen.insert(std::move(key));
    if (auto s = second_of(e)) ++seen_per_second[*s];
    if (auto r = visit(e); !r) return std::unexpected(r.error());
    ++visited;
    return false;
  };
  // The whole of second `s`, asked alone with as large a limit as the relay
  // serves, after a page all of that second brought nothing new (`page`
  // events). Where the answer may still be cut, the list says so. True once
  // `max` is passed.
  auto read_second = [&](std::uint64_t s, std::size_t page) -> std::expected<bool, CliError> {
    if (!relay_cap) relay_cap = relay_max_limit().value_or(kDefaultRelayCap);
    const std::size_t largest_before = largest_answer;
    nlohmann::json one = asked;
    one["since"] = s;
    one["until"] = s;
    one["limit"] = *relay_cap;
    auto doc = fetch(one);
    if (!doc) return std::unexpected(doc.error());
    std::size_t n = 0;
    for (const pj::Node& e : doc->root().items()) {
      ++n;
      auto stop = take(e);
      if (!stop || *stop) return stop;
    }
    largest_answer = std::max(largest_answer, n);
    // Whole when the relay gave fewer than it serves: fewer than its cap,
    // and either fewer than it gave elsewhere, more than under the cursor,
    // or fewer than any relay cuts to.
    const bool whole = n < *relay_cap && (n < largest_before || n > page || n < kSmallestRelayCap);
    if (!whole) {
      std::string line = "warning: the relay gives at most " + std::to_string(n) + " events of one second: events of second " +
                         std::to_string(s) + " may be missing from the list " +
                         asked.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
      std::fflush(stdout);
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    return false;
  };

  for (;;) {
    std::uint64_t page_limit = kQueryPageLimit;
    if (max) page_limit = visited >= *max ? 1 : std::min<std::uint64_t>(*max - visited, kQueryPageLimit);
    std::optional<std::uint64_t> until;
    if (auto it = filter.find("until"); it != filter.end()) until = non_negative_integer(*it);
    // A relay that gives the border second again spends that much of each
    // page on events already read: they are asked for on top.
    if (repeats && until)
      if (auto it = seen_per_second.find(*until); it != seen_per_second.end()) page_limit += it->second;
    page_limit = std::min<std::uint64_t>(page_limit, std::numeric_limits<std::uint32_t>::max());
    filter["limit"] = page_limit;
    auto doc = fetch(filter);
    if (!doc) return std::unexpected(doc.error());
    std::vector<pj::Node> events;
    for (const pj::Node& e : doc->root().items()) events.push_back(e);
    if (events.empty()) break;
    largest_answer = std::max(largest_answer, events.size());
    const std::size_t fresh =
        static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const pj::Node& e) { return !seen.contains(key_of(e)); }));
    if (fresh < events.size()) repeats = true;
    if (fresh == 0) {
      // Nothing new. A relay that answers with events newer than the
      // cursor ignores it and has nothing more to give; that is no error.
      const bool border_only = until && std::all_of(events.begin(), events.end(), [&](const pj::Node& e) {
                                 return second_of(e) == until;
                               });
      if (!border_only) break;
      // A page all of the border second is no proof of the end: that
      // second may hold more than one answer gives. Fewer than the page
      // asked and than the relay gave before: nothing is left at or below it.
      if (events.size() < page_limit && events.size() < largest_answer) break;
      auto stop = read_second(*until, events.size());
      if (!stop) return std::unexpected(stop.error());
      if (*stop) return done();
      // On below that second.
      if (*until == 0) break;
      if (auto it = asked.find("since"); it != asked.end())
        if (auto since = non_negative_integer(*it); since && *until - 1 < *since) break;
      filter["until"] = *until - 1;
      filter.erase("before_id");
      continue;
    }
    // The cursor continues below the oldest new event that can carry it:
    // the last one in the relay's newest-first order with a usable time and
    // id. A page with none has no way on.
    auto cursor_of = [&](const pj::Node& e) {
      nlohmann::json last = nlohmann::json::object();
      if (auto c = e.find("created_at")) last["created_at"] = pj::to_value(*c);
      if (auto id = e.find("id")) last["id"] = pj::to_value(*id);
      return last;
    };
    std::optional<nlohmann::json> cursor;
    for (auto it = events.rbegin(); it != events.rend() && !cursor; ++it) {
      if (seen.contains(key_of(*it))) continue;
      auto candidate = cursor_of(*it);
      nlohmann::json probe = nlohmann::json::object();
      if (advance_query_cursor(probe, std::span<const nlohmann::json>(&candidate, 1))) cursor = std::move(candidate);
    }
    if (!cursor) cursor = cursor_of(events.back());
    if (auto adv = advance_query_cursor(filter, std::span<const nlohmann::json>(&*cursor, 1)); !adv)
      return std::unexpected(adv.error());
    for (const auto& e : events) {
      auto stop = take(e);
      if (!stop) return std::unexpected(stop.error());
      if (*stop) return done();
    }
  }
  return done();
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
