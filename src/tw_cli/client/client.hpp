#pragma once
// The relay client of a `tw` process: NIP-98 signed REST requests with the
// owner attestation header, the retry ladder, queries with paging, event
// signing and submission.
//
// A `tw` process runs one linear command, so the client is synchronous: it
// uses the blocking form of the HTTP client and sleeps through an injectable
// sleeper between attempts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "tw_cli/client/error.hpp"
#include "tw_cli/client/media.hpp"
#include "tw_core/builders.hpp"

namespace platform::json {
class Node;
}

namespace tw_cli::client {

inline constexpr unsigned RETRY_MAX_ATTEMPTS = 3;
inline constexpr std::uint64_t kRetryHintCapSecs = 30;
inline constexpr std::uint32_t kQueryPageLimit = 500;
inline constexpr std::string_view kAuthTagHint =
    " (TW_AUTH_TAG is set: it may be stale or revoked; try unsetting it)";

// ws:// -> http://, wss:// -> https://, trailing "/" removed.
std::string normalize_relay_url(std::string_view relay);
// A positive whole number of seconds from the environment, else the default.
std::chrono::seconds env_duration_secs(const char* name, std::uint64_t default_secs);
// A draw in [0, 1) that scales a retry pause.
using JitterSource = std::function<double()>;
// Uniform draws from a per-thread generator seeded at random.
double random_jitter();
// The pause before retry `retry_index` + 1 for a draw `fraction`: up to
// 0.5 s, then up to 1.5 s.
std::chrono::milliseconds jitter_delay(unsigned retry_index, double fraction = random_jitter());
// Seconds of the first "retry in <digits>s" in the text.
std::optional<std::uint64_t> parse_retry_hint_text(std::string_view text);
// The seconds a Retry-After value asks to wait: delta-seconds, or an HTTP
// date counted from `now` (a past date is 0); nullopt for anything else.
std::optional<std::uint64_t> parse_retry_after(std::string_view value, std::chrono::system_clock::time_point now);
// Whether a failed write may nevertheless have been stored.
bool is_stored_event_exhaustion_ambiguous(const CliError& err);
// The pause before the next attempt after `err` on attempt `attempt`
// (0-based), or none when the failure is final; `jitter` draws the random
// pauses.
std::optional<std::chrono::milliseconds> retry_pause(const CliError& err, unsigned attempt,
                                                     const JitterSource& jitter);
// "Nostr " + base64 of a signed kind 27235 event (u, method, nonce, payload).
std::expected<std::string, CliError> sign_nip98(const nostr::SecretKey& keys, std::string_view method,
                                                std::string_view url,
                                                std::optional<std::string_view> body);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kDefaultMaxResponseBytes = 64u << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // Sent instead of `body` when set, without a copy per attempt.
  std::shared_ptr<const std::string> shared_body;
  // Replaces the client's whole-request time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<bool> follow_redirects;
  std::size_t max_response_bytes = kDefaultMaxResponseBytes;
  // Asked just before the request is written (see
  // platform::http::Request::may_send): false fails it unsent, as
  // NetError::withheld.
  std::function<bool()> may_send;
};

struct HttpResponse {
  unsigned status = 0;
  HeaderList headers;
  std::string body;
  // Set when the status and headers came but the body was lost (cut short,
  // stalled, over the cap): `body` is then empty and the status still counts.
  std::optional<error::NetError> body_lost;
};

using Sleeper = std::function<void(std::chrono::milliseconds)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The waits of a one-shot WebSocket publish: the whole exchange, the AUTH
// challenge, the OK for the AUTH event and the OK for the event.
struct PublishLimits {
  std::chrono::milliseconds overall{std::chrono::seconds(75)};
  std::chrono::milliseconds challenge{std::chrono::seconds(20)};
  std::chrono::milliseconds auth_ok{std::chrono::seconds(20)};
  std::chrono::milliseconds event_ok{std::chrono::seconds(30)};
};

// Construction settings; the defaults read TW_TIMEOUT_SECS and
// TW_CONNECT_TIMEOUT_SECS, draw pauses at random and sleep for real. The
// sleeper is handed every pause the ladder decides, a zero one included.
struct ClientSettings {
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  Sleeper sleeper;
  JitterSource jitter;
  PublishLimits publish_limits;
  // The wall clock writes are timed by (the system clock by default).
  WallClock clock;
};

// The relay's WebSocket URL: "https://" -> "wss://", then "http://" ->
// "ws://", wherever they occur; nothing else changes.
std::string to_ws_url(std::string_view base_url);

class TwClient {
 public:
  static std::expected<TwClient, CliError> create(std::string base_url, nostr::SecretKey keys,
                                                  std::optional<nostr::Tag> auth_tag,
                                                  std::optional<std::string> auth_tag_json,
                                                  ClientSettings settings = {});
  TwClient(TwClient&&) noexcept;
  TwClient& operator=(TwClient&&) noexcept;
  ~TwClient();

  const std::string& base_url() const { return base_url_; }
  const nostr::SecretKey& keys() const { return keys_; }
  std::string pubkey_hex() const { return keys_.public_key_hex(); }
  const std::optional<nostr::Tag>& auth_tag() const { return auth_tag_; }
  const std::optional<std::string>& auth_tag_json() const { return auth_tag_json_; }
  // The owner's pubkey hex of the configured attestation.
  std::optional<std::string> auth_tag_owner_hex() const;

  // Adds x-auth-tag when an attestation is configured.
  void with_auth_tag(HeaderList& headers) const;

  // One exchange on the client's HTTP client; transport failures become
  // CliError::Network, an answer whose body was lost comes back with
  // `body_lost` set.
  std::expected<HttpResponse, CliError> send(const HttpRequest& request) const;
  // One signed attempt: NIP-98 header, Content-Type for a body, x-auth-tag.
  // With `send_by`, the request is not written at or after that instant of
  // the client's clock (NetError::withheld instead).
  std::expected<HttpResponse, CliError> send_signed(
      std::string_view method, const std::string& url, std::optional<std::string_view> json_body,
      std::optional<std::chrono::system_clock::time_point> send_by = std::nullopt) const;

  std::expected<std::string, CliError> get_authed(std::string_view path) const;
  std::expected<std::string, CliError> get_public(std::string_view path) const;
  std::expected<std::string, CliError> post_json_authed(std::string_view path,
                                                        const nlohmann::json& body) const;

  // 2xx: the body (a lost one is CliError::Network); otherwise
  // CliError::Http with the relay's message (a lost body reads as empty).
  static std::expected<std::string, CliError> handle_response(const HttpResponse& response);

  // Up to RETRY_MAX_ATTEMPTS runs of `attempt` then `respond`, pausing as
  // retry_pause says between them.
  template <class T>
  std::expected<T, CliError> with_retry_body(
      const std::function<std::expected<HttpResponse, CliError>()>& attempt,
      const std::function<std::expected<T, CliError>(HttpResponse&)>& respond) const {
    for (unsigned i = 0;; ++i) {
      auto r = attempt();
      std::expected<T, CliError> out = r ? respond(*r) : std::expected<T, CliError>(std::unexpected(r.error()));
      if (out) return out;
      if (i + 1 >= RETRY_MAX_ATTEMPTS) return out;
      auto pause = retry_pause(out.error(), i, jitter_source());
      if (!pause) return out;
      sleep(*pause);
    }
  }

  // Queries (POST /query with a JSON array of filters).
  std::expected<std::string, CliError> query(const nlohmann::json& filter) const;
  std::expected<std::string, CliError> query_multi(std::span<const nlohmann::json> filters) const;
  // Every event of the filter, page after page, or the newest `max`; `cut`
  // (when given) tells whether more than `max` exist. A read of every event
  // fails once it passes 100,000 (a relay whose pages never run out).
  std::expected<std::vector<nlohmann::json>, CliError> query_pages(
      nlohmann::json filter, std::optional<std::uint32_t> max, bool* cut = nullptr) const;
  // The same pages, each read into one tree and handed to `visit` event by
  // event (events are never rebuilt as values here): for answers that can
  // be large, such as member lists. Returns the number of events visited.
  using EventVisitor = std::function<std::expected<void, CliError>(const platform::json::Node& event)>;
  std::expected<std::size_t, CliError> query_pages_each(nlohmann::json filter, std::optional<std::uint32_t> max,
                                                        const EventVisitor& visit, bool* cut = nullptr) const;
  // query_multi for a list that must be whole: each filter read page by page
  // (its own "limit", when set, bounds it; `cut` tells whether a bound left
  // events out), the union once per id, newest first, as a JSON array text.
  std::expected<std::string, CliError> query_multi_whole(std::span<const nlohmann::json> filters,
                                                         bool* cut = nullptr) const;
  std::expected<std::vector<nlohmann::json>, CliError> query_all(nlohmann::json filter) const;
  std::expected<std::vector<nlohmann::json>, CliError> query_paginated(nlohmann::json filter,
                                                                       std::uint32_t max) const;
  std::expected<std::vector<nlohmann::json>, CliError> query_all_bounded(nlohmann::json filter,
                                                                         std::uint32_t bound) const;

  // Signing: the attestation is appended as the last tag; any other "auth"
  // tag is refused. created_at: the given time, else now.
  std::expected<nostr::Event, CliError> sign_event(const tw_sdk::EventTemplate& event,
                                                   std::optional<std::uint64_t> created_at = {}) const;
  std::expected<nostr::Event, CliError> sign_event_unchecked(
      const tw_sdk::EventTemplate& event, std::optional<std::uint64_t> created_at = {}) const;
  // POST /events; the body of the 2xx answer (not checked for "accepted").
  std::expected<std::string, CliError> submit_event(nostr::Event event) const;
  // One attempt of the same, not written at or after `send_by` (checked as
  // the request goes out; later it fails unsent, `is_withheld`), with no
  // retry of its own: a 429 or 5xx comes back as CliError::Http (with its
  // Retry-After), a lost answer as the network error.
  std::expected<std::string, CliError> submit_event_by(nostr::Event event,
                                                       std::chrono::system_clock::time_point send_by) const;

  // Media: upload one local file as a blob (class from its content, size
  // caps checked before reading, fallback to /media/upload on 404 or 405);
  // download a blob named by a media URL or hash (fresh read authorization
  // per attempt, redirects not followed).
  std::expected<BlobDescriptor, CliError> upload_file(const std::filesystem::path& path) const;
  std::expected<std::string, CliError> download_media(std::string_view input) const;

  // One event over one WebSocket connection with NIP-42 login; the relay's
  // acceptance as {"accepted":true,"event_id":..,"message":..}, a refusal as
  // Http 400, every client failure as Other.
  std::expected<std::string, CliError> publish_ephemeral_event(const nostr::Event& event) const;

  // The relay's published "limitation.max_limit", when its information
  // document can be had and names a positive one; read once a client.
  std::optional<std::uint32_t> relay_max_limit() const;

  void sleep(std::chrono::milliseconds d) const;
  std::chrono::system_clock::time_point now() const;
  const JitterSource& jitter_source() const;

  // A client of the same identity, relay and settings on a connection of
  // its own, for a request that runs on another thread beside this one.
  std::expected<TwClient, CliError> sibling() const;
  // query() with the whole exchange, retries included, bounded by `bound`:
  // each attempt gets only the time left, and running out of it fails with
  // Other `timeout_message`.
  std::expected<std::string, CliError> query_within(const nlohmann::json& filter, std::chrono::milliseconds bound,
                                                    std::string_view timeout_message) const;

 private:
  struct Impl;
  TwClient(std::unique_ptr<Impl> impl, std::string base_url, nostr::SecretKey keys,
           std::optional<nostr::Tag> auth_tag, std::optional<std::string> auth_tag_json);
  const PublishLimits& publish_limits() const;
  std::expected<BlobDescriptor, CliError> upload_pass(const std::string& url,
                                                      const std::shared_ptr<const std::string>& content,
                                                      const std::string& mime, const std::string& digest) const;
  std::expected<std::string, CliError> submit_bounded(nostr::Event event) const;
  std::expected<std::string, CliError> submit_moderation(const nostr::Event& event,
                                                         const std::string& url,
                                                         const std::string& body) const;

  std::unique_ptr<Impl> impl_;
  std::string base_url_;
  nostr::SecretKey keys_;
  std::optional<nostr::Tag> auth_tag_;
  std::optional<std::string> auth_tag_json_;
};

// Sets the filter's `until` and `before_id` from the last event of a full
// page. Refuses a cursor that would not move the listing on.
std::expected<void, CliError> advance_query_cursor(nlohmann::json& filter,
                                                   std::span<const nlohmann::json> page);
// The events in their printed form (content, created_at, id, kind, pubkey, sig, tags).
std::string normalize_events(std::span<const nlohmann::json> events);

}  // namespace tw_cli::client
