#pragma once
// The relay's REST client: NIP-98 signed POSTs through one retry ladder
// (/query, /count, /events), the paged query, the relay information document,
// and the pure helpers that turn channel metadata into discovered channels.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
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
// The most values one tag filter of channel discovery lists.
inline constexpr std::size_t kDiscoveryFilterValues = 200;
// The longest wait a relay's Retry-After may impose on one REST call: the
// bound `tw` puts on a relay's "retry in Ns" hint. Callers wrap their calls in
// time limits of seconds; a longer wait would only outlive them, and a relay
// asking for minutes is better met by the callers' own later retries.
inline constexpr std::chrono::seconds kRetryAfterBound{30};
// Cap on one REST answer body.
inline constexpr std::size_t kMaxRestBodyBytes = 64u << 20;

struct DiscoveredChannel {
  std::string name;
  std::string channel_type;  // "dm", "private", "stream" or "unknown"
  std::optional<std::string> about;
  bool operator==(const DiscoveredChannel&) const = default;
};

// The members of the relay's information document's `limitation` that
// bound queries and subscriptions (absent: not published).
struct RelayLimitation {
  std::optional<std::uint64_t> max_limit;
  std::optional<std::uint64_t> max_subscriptions;
  bool operator==(const RelayLimitation&) const = default;
};
// What the harness uses of the information document: the relay's own key
// and its limits.
struct RelayInformation {
  std::optional<std::string> self;  // 64 lower-case hex; absent when no document names a valid one
  RelayLimitation limitation;
};

namespace detail {
class LinePlace;
}
// A call's place in its key's line behind a relay's rate window, taken
// ahead of the call (`RestClient::wait_turn`) so that a time limit put on
// the call counts from its turn, not from the window and the line before it.
using RestTurn = std::shared_ptr<detail::LinePlace>;

// How one POST goes out, beyond what every call does (see bridge_post).
struct PostOptions {
  bool urgent = false;  // first in a line behind a relay's window (a deletion)
  RestTurn turn;        // a turn taken ahead (wait_turn): the first try goes out at once
  bool retry_refusals = true;
  // Without: a network failure (a timeout, a failed connect, a connection
  // closed before any answer) ends the call at once, for a caller that
  // tries again itself.
  bool retry_network = true;
  // A call that may wait behind every other (platform::http's background
  // requests): marks, which no caller waits for.
  bool background = false;
  // Each try's own time limit, counted from the moment it goes out (its
  // wait for a connection of the pool apart); none: the HTTP client's.
  std::optional<std::chrono::milliseconds> attempt_limit;
  // Asked when each try's turn comes in the pool, before a connection is
  // used for it: false, and it is not sent (the call fails with
  // platform::http's withheld error).
  std::function<bool()> may_start;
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
  // body unread, or the error. An urgent call goes first when calls wait in
  // line behind a window the relay gave.
  // Without `retry_refusals`, a refusal for the relay's rate or load (429,
  // 502-504) ends the call at once with a refused() error (its window still
  // opened), for a caller that waits for its turn and sends again itself.
  boost::asio::awaitable<std::expected<platform::http::Response, RelayError>> bridge_post(
      std::string path, std::string body, bool urgent = false, RestTurn turn = {}, bool retry_refusals = true) const;
  // The same with every choice of PostOptions.
  boost::asio::awaitable<std::expected<platform::http::Response, RelayError>> post_with(std::string path,
                                                                                      std::string body,
                                                                                      PostOptions options) const;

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
  // Every event the filter matches, read whole (`query_whole`) in pages of
  // at most 500; at most 10000 events.
  boost::asio::awaitable<std::expected<std::vector<nlohmann::json>, RelayError>> query_raw_all(
      nlohmann::json filter) const;
  // Reads the filter's whole answer, whatever the relay caps one answer at:
  // pages below the oldest event of each answer (`PageCursor`) until one
  // brings nothing new. Each event is handed to `on_new` once (the node lives
  // only for the call); the number handed on, or the first error. More than
  // `bound` events fail with the exhaustive-bound error.
  using WholeReadSink = std::function<void(const platform::json::Node& event)>;
  boost::asio::awaitable<std::expected<std::size_t, RelayError>> query_whole(
      nostr::Filter filter, WholeReadSink on_new, std::size_t bound = kQueryExhaustiveBound) const;
  // The same with the filter given as a JSON object (written as it is).
  boost::asio::awaitable<std::expected<std::size_t, RelayError>> query_whole_json(
      nlohmann::json filter, WholeReadSink on_new, std::size_t bound = kQueryExhaustiveBound) const;
  // POST /count; the relay's answer (an object with "count").
  boost::asio::awaitable<std::expected<nlohmann::json, RelayError>> count(std::vector<nostr::Filter> filters) const;
  // POST /events; JSON null for an empty answer. A deletion goes first in
  // a line. With `turn` (from wait_turn) its first try goes out at once.
  boost::asio::awaitable<std::expected<nlohmann::json, RelayError>> submit_event(nostr::Event event,
                                                                                RestTurn turn = {},
                                                                                bool retry_refusals = true) const;
  // POST /events as submit_event does, the call going out as `options` say.
  boost::asio::awaitable<std::expected<nlohmann::json, RelayError>> submit_event_with(nostr::Event event,
                                                                                     PostOptions options) const;
  // Waits out a window the relay gave this client's origin and key, and
  // then this call's turn in the line behind it (urgent: a deletion's).
  boost::asio::awaitable<RestTurn> wait_turn(bool urgent) const;
  // The relay's own key from its information document ("/" then "/info").
  boost::asio::awaitable<std::expected<std::optional<std::string>, RelayError>> relay_self() const;
  // The information document read the same way: its key and limits. An
  // error only when no path served a document. The limits read are kept as
  // this relay's (`largest_query_limit`).
  boost::asio::awaitable<std::expected<RelayInformation, RelayError>> information() const;

 private:
  // One reading of the document at "/" then "/info", and what each path gave.
  struct DocumentRead {
    RelayInformation info;
    bool any_document = false;
    bool document_without_self = false;
    std::vector<std::string> notes;
  };
  boost::asio::awaitable<DocumentRead> read_document() const;
  boost::asio::awaitable<std::expected<nlohmann::json, RelayError>> post_json(std::string path,
                                                                              std::string body) const;
  boost::asio::awaitable<std::expected<platform::json::Document, RelayError>> post_document(std::string path,
                                                                                          std::string body) const;

  void open_window(std::chrono::seconds wait) const;

  std::string base_url_;
  std::string window_key_;  // origin + the signing key
  std::optional<std::string> auth_tag_;
  mutable platform::http::Client http_;
  nostr::SecretKey keys_;
  platform::rt::Clock* clock_;
};

// The relay identity to keep and whether this refresh succeeded. A failure
// is logged at WARN, or at DEBUG when `warn_failure` is false (one already
// said).
boost::asio::awaitable<std::pair<std::optional<std::string>, bool>> refresh_relay_self(
    const RestClient& client, std::optional<std::string> previous, std::string context, bool warn_failure = true);

// "dm", "private" or "stream" from a channel metadata event's tags.
std::string channel_type_from_tags(const platform::json::Node& tags);
std::string channel_type_from_tags(const nlohmann::json& tags);
// Channels in the member lists, minus archived ones, with their metadata.
std::map<platform::uuid::Uuid, DiscoveredChannel> merge_discovered_channels(
    const std::vector<platform::uuid::Uuid>& channel_ids, const platform::json::Node& metadata);
std::map<platform::uuid::Uuid, DiscoveredChannel> merge_discovered_channels(
    const std::vector<platform::uuid::Uuid>& channel_ids, const nlohmann::json& metadata);

// A Retry-After value as a wait: whole seconds, or an HTTP date counted from
// `now`; at most kRetryAfterBound; nothing for a value that is neither, or
// asks for no wait.
std::optional<std::chrono::seconds> retry_after_wait(std::string_view value,
                                                     std::chrono::system_clock::time_point now);

// The largest `limit` worth asking the relay at this HTTP base: the maximum
// its information document published when it was last read, else
// kLargestAskedLimit.
std::uint64_t largest_query_limit(std::string_view base_url);
// The `limitation` members of one information document; what is absent or
// not a positive whole number is unset.
RelayLimitation read_limitation(const nlohmann::json& document);

// The HTTP base of a relay URL: "wss://" -> "https://", "ws://" -> "http://"
// (every occurrence), trailing "/" removed.
std::string rest_base_url(std::string_view relay_url);

}  // namespace tw_harness::relay
