#include "tw_harness/relay/rest.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <set>

#include "nostr/nip98.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/log.hpp"
#include "tw_harness/relay/message.hpp"
#include "tw_core/tenant.hpp"

namespace tw_harness::relay {

namespace {

using nlohmann::json;
namespace http = platform::http;

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::uint64_t rest_unix_seconds(const platform::rt::Clock& clock) {
  auto d = clock.system_now().time_since_epoch();
  if (d < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// Answers carry events: a member name given twice is refused, not read as
// its last value.
std::expected<json, RelayError> parse_body(std::string_view body) {
  platform::json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  auto parsed = platform::json::parse(body, options);
  if (!parsed) return std::unexpected(RelayError::http(parsed.error().message()));
  return std::move(*parsed);
}

// The same read as the reader's tree, for answers that can be large (member
// lists): walked in place, never copied into generic values.
std::expected<platform::json::Document, RelayError> parse_body_document(std::string_view body) {
  platform::json::ParseOptions options;
  options.refuse_duplicate_keys = true;
  auto parsed = platform::json::Document::parse(body, options);
  if (!parsed) return std::unexpected(RelayError::http(parsed.error().message()));
  return std::move(*parsed);
}

// A tag's name (its first entry, when a string) and value (its second entry,
// when there is one and it is a string).
void tag_name_value(const platform::json::Node& tag, std::optional<std::string_view>& name,
                    std::optional<std::string_view>& value) {
  std::size_t i = 0;
  for (const platform::json::Node& entry : tag.items()) {
    if (i == 0) {
      if (!entry.is_string()) return;
      name = entry.as_string();
    } else {
      if (entry.is_string()) value = entry.as_string();
      return;
    }
    ++i;
  }
}

bool is_hex64(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::string rest_base_url(std::string_view relay_url) { return tw_core::tenant::relay_http_base(relay_url); }

RestClient::RestClient(std::string base_url, std::optional<std::string> auth_tag, platform::http::Client http,
                       nostr::SecretKey keys, platform::rt::Clock& clock)
    : base_url_(std::move(base_url)),
      auth_tag_(std::move(auth_tag)),
      http_(std::move(http)),
      keys_(std::move(keys)),
      clock_(&clock) {}

std::expected<std::string, RelayError> RestClient::nip98_header(std::string_view method, std::string_view url,
                                                                std::optional<std::string_view> body) const {
  nostr::nip98::Request req{url, method, body, true, {}};
  auto header = nostr::nip98::sign_header(keys_, req, rest_unix_seconds(*clock_));
  if (!header) return std::unexpected(RelayError::http("NIP-98 tag error: " + header.error().message()));
  return std::move(*header);
}

boost::asio::awaitable<std::expected<http::Response, RelayError>> RestClient::bridge_post(std::string path,
                                                                                       std::string body) const {
  static constexpr std::array<std::chrono::milliseconds, 3> kDelays = {
      std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};
  const std::string url = base_url_ + path;
  std::optional<std::string> last_error;
  for (std::size_t attempt = 0; attempt <= kDelays.size(); ++attempt) {
    if (attempt > 0) {
      const auto delay = jittered_duration(kDelays[attempt - 1], *clock_);
      platform::log::debug(kLogTarget, "retrying POST " + url + " (attempt " + std::to_string(attempt) + ") in " +
                                           one_decimal(std::chrono::duration<double>(delay).count()) + "s");
      co_await clock_->sleep_for(std::chrono::duration_cast<platform::rt::Clock::duration>(delay));
    }
    std::string authorization;
    if (auto h = nip98_header("POST", url, body)) authorization = std::move(*h);
    http::Request req = http::Request::post(url, body);
    req.header("Authorization", std::move(authorization));
    req.header("Content-Type", "application/json");
    if (auth_tag_) req.header("x-auth-tag", *auth_tag_);
    auto res = co_await http_.send(std::move(req));
    if (!res) {
      const http::Error& e = res.error();
      std::string text = e.chain_text();
      if (e.is_timeout() || e.is_connect()) {
        platform::log::warn(kLogTarget, "POST " + url + " network error: " + platform::log::peer_text(text));
        last_error = std::move(text);
        continue;
      }
      co_return std::unexpected(RelayError::http(std::move(text)));
    }
    const unsigned status = res->status();
    if (status >= 200 && status <= 299) co_return std::move(*res);
    if (status == 429 || status == 502 || status == 503 || status == 504) {
      platform::log::warn(kLogTarget, "POST " + url + " returned retriable HTTP " + http::status_text(status));
      last_error = "POST " + url + " returned HTTP " + http::status_text(status);
      continue;
    }
    co_return std::unexpected(RelayError::http("POST " + url + " returned HTTP " + http::status_text(status)));
  }
  co_return std::unexpected(RelayError::http(last_error ? *last_error : "POST " + url + " failed after retries"));
}

namespace {
// A /query or /count body: the filters as one JSON array.
std::string filters_body(const std::vector<nostr::Filter>& filters) {
  std::string body = "[";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i) body += ',';
    body += nostr::to_json(filters[i]);
  }
  body += ']';
  return body;
}
}  // namespace

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::post_json(std::string path,
                                                                            std::string body) const {
  auto res = co_await bridge_post(std::move(path), std::move(body));
  if (!res) co_return std::unexpected(res.error());
  auto text = co_await res->read_body(kMaxRestBodyBytes);
  if (!text) co_return std::unexpected(RelayError::http(text.error().chain_text()));
  co_return parse_body(*text);
}

boost::asio::awaitable<std::expected<platform::json::Document, RelayError>> RestClient::query_document(
    std::vector<nostr::Filter> filters) const {
  std::string body = filters_body(filters);
  auto res = co_await bridge_post("/query", std::move(body));
  if (!res) co_return std::unexpected(res.error());
  std::expected<platform::json::Document, RelayError> out = std::unexpected(RelayError::http(""));
  {
    auto text = co_await res->read_body(kMaxRestBodyBytes);
    if (!text) co_return std::unexpected(RelayError::http(text.error().chain_text()));
    out = parse_body_document(*text);
  }  // the answer's text goes before the tree is walked
  co_return out;
}

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::query_raw(
    std::vector<nostr::Filter> filters) const {
  std::string body = filters_body(filters);
  co_return co_await post_json("/query", std::move(body));
}

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::query(std::vector<nostr::Filter> filters) const {
  co_return co_await query_raw(std::move(filters));
}

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::query_json(json filters) const {
  std::string body;
  try {
    if (filters.is_array()) {
      body = filters.dump();
    } else {
      json wrapped = json::array();
      wrapped.push_back(std::move(filters));
      body = wrapped.dump();
    }
  } catch (const json::exception& e) {
    co_return std::unexpected(RelayError::http(std::string("filter serialize error: ") + e.what()));
  }
  co_return co_await post_json("/query", std::move(body));
}

boost::asio::awaitable<std::expected<std::vector<json>, RelayError>> RestClient::query_raw_all(json filter) const {
  if (!filter.is_object())
    co_return std::unexpected(RelayError::http("filter serialize error: a filter must be a JSON object"));
  std::vector<json> collected;
  for (;;) {
    const std::size_t limit = std::min(kQueryPageSize, kQueryExhaustiveBound + 1 - collected.size());
    filter["limit"] = limit;
    json request = json::array();
    request.push_back(filter);
    auto page = co_await query_json(std::move(request));
    if (!page) co_return std::unexpected(page.error());
    if (!page->is_array()) co_return std::unexpected(RelayError::http("query response is not an array"));
    if (collected.size() + page->size() > kQueryExhaustiveBound)
      co_return std::unexpected(RelayError::http("query exceeded the exhaustive " +
                                                 std::to_string(kQueryExhaustiveBound) + "-event bound"));
    if (page->size() < limit) {
      for (auto& e : *page) collected.push_back(std::move(e));
      co_return collected;
    }
    const json& last = page->back();
    if (!last.is_object() || !last.contains("created_at") || !last["created_at"].is_number_unsigned())
      co_return std::unexpected(RelayError::http("query page event lacks created_at"));
    if (!last.contains("id") || !is_hex64(last["id"]))
      co_return std::unexpected(RelayError::http("query page event has invalid id"));
    filter["until"] = last["created_at"].get<std::uint64_t>();
    filter["before_id"] = last["id"].get<std::string>();
    for (auto& e : *page) collected.push_back(std::move(e));
  }
}

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::count(std::vector<nostr::Filter> filters) const {
  std::string body = filters_body(filters);
  co_return co_await post_json("/count", std::move(body));
}

boost::asio::awaitable<std::expected<json, RelayError>> RestClient::submit_event(nostr::Event event) const {
  auto res = co_await bridge_post("/events", nostr::to_json(event));
  if (!res) co_return std::unexpected(res.error());
  auto text = co_await res->read_body(kMaxRestBodyBytes);
  if (!text) co_return std::unexpected(RelayError::http(text.error().chain_text()));
  if (text->empty()) co_return json(nullptr);
  // Invalid UTF-8 is replaced rather than refused.
  std::string cleaned;
  try {
    cleaned = json(*text).dump(-1, ' ', false, json::error_handler_t::replace);
    auto read = platform::json::parse(cleaned);
    cleaned = read && read->is_string() ? read->get<std::string>() : *text;
  } catch (const json::exception&) {
    cleaned = *text;
  }
  co_return parse_body(cleaned);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, RelayError>> RestClient::relay_self() const {
  std::vector<std::string> notes;
  bool saw_document_without_self = false;
  for (std::string_view path : {std::string_view("/"), std::string_view("/info")}) {
    const std::string p(path);
    http::Request req = http::Request::get(base_url_ + p);
    req.header("Accept", "application/nostr+json");
    auto res = co_await http_.send(std::move(req));
    if (!res) {
      notes.push_back("GET " + p + " failed: " + res.error().chain_text());
      continue;
    }
    if (res->status() < 200 || res->status() > 299) {
      notes.push_back("GET " + p + " returned HTTP " + http::status_text(res->status()));
      continue;
    }
    auto body = co_await res->read_body(kMaxRestBodyBytes);
    if (!body) {
      notes.push_back("GET " + p + " failed: " + body.error().chain_text());
      continue;
    }
    auto doc = platform::json::parse(*body);
    if (!doc) {
      notes.push_back("GET " + p + " returned invalid NIP-11 JSON: " + doc.error().message());
      continue;
    }
    if (!doc->is_object() || !doc->contains("self")) {
      saw_document_without_self = true;
      continue;
    }
    const json& self = (*doc)["self"];
    if (!self.is_string()) {
      notes.push_back("GET " + p + " returned a non-string NIP-11 self key");
      continue;
    }
    auto key = nostr::PublicKey::from_hex(self.get<std::string>());
    if (!key) {
      notes.push_back("GET " + p + " returned an invalid NIP-11 self key: " + key.error().message());
      continue;
    }
    co_return std::optional<std::string>(key->to_hex());
  }
  if (saw_document_without_self) co_return std::optional<std::string>();
  std::string joined;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i) joined += "; ";
    joined += notes[i];
  }
  co_return std::unexpected(RelayError::http("failed to fetch a usable NIP-11 document: " + joined));
}

boost::asio::awaitable<std::pair<std::optional<std::string>, bool>> refresh_relay_self(
    const RestClient& client, std::optional<std::string> previous, std::string context) {
  auto r = co_await client.relay_self();
  if (r && *r) co_return std::pair<std::optional<std::string>, bool>(std::move(*r), true);
  if (r) {
    platform::log::warn(kLogTarget,
                        "relay NIP-11 document has no `self` key: workflow attribution remains fail-closed",
                        {{"context", context}});
    co_return std::pair<std::optional<std::string>, bool>(std::nullopt, true);
  }
  platform::log::warn(kLogTarget, "failed to refresh relay NIP-11 identity",
                      {{"context", context},
                       {"error", r.error().message()},
                       {"retaining_previous_identity", previous ? "true" : "false"}});
  co_return std::pair<std::optional<std::string>, bool>(std::move(previous), false);
}

std::string channel_type_from_tags(const platform::json::Node& tags) {
  bool priv = false;
  bool hidden = false;
  std::optional<std::string> type;
  for (const platform::json::Node& tag : tags.items()) {
    std::optional<std::string_view> name;
    std::optional<std::string_view> value;
    tag_name_value(tag, name, value);
    if (!name) continue;
    if (*name == "private") {
      priv = true;
    } else if (*name == "hidden") {
      hidden = true;
    } else if (*name == "t") {
      if (value)
        type = std::string(*value);
      else
        type.reset();
    }
  }
  if (hidden || type == "dm") return "dm";
  if (priv || type == "private") return "private";
  return "stream";
}

std::string channel_type_from_tags(const json& tags) {
  // Tags of one event: small, so reading them through the tree costs little.
  const platform::json::Document doc = platform::json::Document::from_value(tags);
  return channel_type_from_tags(doc.root());
}

std::map<platform::uuid::Uuid, DiscoveredChannel> merge_discovered_channels(
    const std::vector<platform::uuid::Uuid>& channel_ids, const platform::json::Node& metadata) {
  std::set<platform::uuid::Uuid> archived;
  std::map<platform::uuid::Uuid, DiscoveredChannel> recorded;
  for (const platform::json::Node& ev : metadata.items()) {
    auto tags = ev.find("tags");
    if (!tags || !tags->is_array()) continue;
    std::optional<std::string> d, name, about;
    bool is_archived = false;
    bool any = false;
    for (const platform::json::Node& tag : tags->items()) {
      any = true;
      std::optional<std::string_view> key;
      std::optional<std::string_view> found;
      tag_name_value(tag, key, found);
      if (!key) continue;
      std::optional<std::string> value;
      if (found) value = std::string(*found);
      if (*key == "d") d = value;
      else if (*key == "name") name = value;
      else if (*key == "about") about = value;
      else if (*key == "archived") is_archived = value == "true";
    }
    if (!any || !d) continue;
    auto id = platform::uuid::Uuid::parse(*d);
    if (!id) continue;
    if (is_archived) {
      archived.insert(*id);
      continue;
    }
    DiscoveredChannel ch;
    ch.name = name ? *name : "unknown";
    ch.channel_type = channel_type_from_tags(*tags);
    if (about) {
      constexpr std::string_view kWs = " \t\n\r\f\v";
      std::string_view a(*about);
      const auto b = a.find_first_not_of(kWs);
      if (b != std::string_view::npos) {
        const auto e = a.find_last_not_of(kWs);
        ch.about = std::string(a.substr(b, e - b + 1));
      }
    }
    recorded[*id] = std::move(ch);
  }
  std::map<platform::uuid::Uuid, DiscoveredChannel> result;
  for (const auto& id : channel_ids) {
    if (archived.contains(id) || result.contains(id)) continue;
    if (auto it = recorded.find(id); it != recorded.end())
      result.emplace(id, it->second);
    else
      result.emplace(id, DiscoveredChannel{"unknown", "unknown", std::nullopt});
  }
  return result;
}

std::map<platform::uuid::Uuid, DiscoveredChannel> merge_discovered_channels(
    const std::vector<platform::uuid::Uuid>& channel_ids, const json& metadata) {
  const platform::json::Document doc = platform::json::Document::from_value(metadata);
  return merge_discovered_channels(channel_ids, doc.root());
}

}  // namespace tw_harness::relay
