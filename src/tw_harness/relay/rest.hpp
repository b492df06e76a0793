#pragma once
// The relay's REST client: NIP-98 signed POSTs through one retry ladder
// (/query, /count, /events), the paged query, the relay information document,
// and the pure helpers that turn channel metadata into discovered channels.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "nostr/event.hpp"
#include "nostr/filter.hpp"
#include "nostr/keys.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/net/http.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/uuid.hpp"
#include "tw_harness/relay/error.hpp"

namespace tw_harness::relay {

inline constexpr std::size_t kQueryPageSize = 500;
inline constexpr std::size_t kQueryExhaustiveBound = 10000;
// Cap on one REST answer body.
inline constexpr std::size_t kMaxRestBodyBytes = 64u << 20;

struct DiscoveredChannel {
  std::string name;
  std::string channel_type;  // "dm", "private", "stream" or "unknown"
  std::optional<std::string> about;
  bool operator==(const DiscoveredChannel&) const = default;
};

class RestClient {
 public:
  // `auth_tag` is the owner attestation as a compact JSON array text.
  RestClient(std::string base_url, std::optional<std::string> auth_tag, platform::http::Client http,
             nostr::SecretKey keys, platform::rt::Clock& clock = platform::rt::real_clock());

  const std::string& base_url() const { return base_url_; }
  const std::optional<std::string>& auth_tag() const { return auth_tag_; }

  // "Nostr " + base64 of a signed kind 27235 event tagged u, method, nonce
  // and (with a body) payload.
  std::expected<std::string, RelayError> nip98_header(std::string_view method, std::string_view url,
                                                      std::optional<std::string_view> body) const;

  // POST base URL + path through the retry ladder; a 2xx response with its
  // body unread, or the error.
  boost::asio::awaitable<std::expected<platform::http::Response, RelayError>> bridge_post(std::string path,
                                                                                         std::string body) const;

  // POST /query with the filters; the answer as JSON, whatever its shape.
  boost::asio::awaitable<std::expected<nlohmann::json, RelayError>> query(std::vector<nostr::Filter> filters) const;
  // The same answer as the strict reader's tree, for answers that can be
  // large (member lists of many channels): read in place, never copied into
  // generic values.
  boost::asio::awaitable<std::expected<platform::json::Document, RelayError>> query_document(
      std::vector<nostr::Filter> filters) const;
  boost::asio::awaitable<std::expected<nlohmann::json, RelayError>> query_raw(
      std::vector<nostr::Filter> filters) const;
  // The same with filters given as JSON objects (written as they are).
  boost::asio::awaitable<std::expected<nlohmann::json, RelayError>> query_json(nlohmann::json filters) const;
  // Pages of 500 with the until + before_id cursor; at most 10000 events.
  boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, RelayError>> query_raw_all(
      nlohmann::json filter) const;
  // POST /count; the relay's answer (an object with "count").
  boost::asio::awaitable<std::expected<nlohmann::json, RelayError>> count(std::vector<nostr::Filter> filters) const;
  // POST /events; JSON null for an empty answer.
  boost::asio::awaitable<std::expected<nlohmann::json, RelayError>> submit_event(nostr::Event event) const;
  // The relay's own key from its information document ("/" then "/info").
  boost::asio::awaitable<std::expected<std::optional<std::string>, RelayError>> relay_self() const;

 private:
  boost::asio::awaitable<std::expected<nlohmann::json, RelayError>> post_json(std::string path,
                                                                              std::string body) const;

  std::string base_url_;
  std::optional<std::string> auth_tag_;
  mutable platform::http::Client http_;
  nostr::SecretKey keys_;
  platform::rt::Clock* clock_;
};

// The relay identity to keep and whether this refresh succeeded.
boost::asio::awaitable<std::pair<std::optional<std::string>, bool>> refresh_relay_self(
    const RestClient& client, std::optional<std::string> previous, std::string context);

// "dm", "private" or "stream" from a channel metadata event's tags.
std::string channel_type_from_tags(const platform::json::Node& tags);
std::string channel_type_from_tags(const nlohmann::json& tags);
// Channels in the member lists, minus archived ones, with their metadata.
std::map<platform::uuid::Uuid, DiscoveredChannel> merge_discovered_channels(
    const std::vector<platform::uuid::Uuid>& channel_ids, const platform::json::Node& metadata);
std::map<platform::uuid::Uuid, DiscoveredChannel> merge_discovered_channels(
    const std::vector<platform::uuid::Uuid>& channel_ids, const nlohmann::json& metadata);

// The HTTP base of a relay URL: "wss://" -> "https://", "ws://" -> "http://"
// (every occurrence), trailing "/" removed.
std::string rest_base_url(std::string_view relay_url);

}  // namespace tw_harness::relay
