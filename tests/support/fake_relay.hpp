#pragma once
// A loopback relay for tests: NIP-01 and NIP-42 over WebSocket, the REST
// interface (/query, /count, /events, /info, media, moderation, workflow runs)
// with NIP-98 and Blossom authorization checked, an event store with the
// replacement and deletion rules, scripted faults and a log of everything it
// saw. It runs on its own io thread; every method here is thread-safe.
//
// The same controls are reachable over HTTP under "/_admin/" (described in
// fake_relay_admin.md next to this file), for tests that run the relay as
// the separate tw-fake-relay program.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nostr/event.hpp"

namespace tw_test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as received (the WebSocket upgrade request included).
struct LoggedRequest {
  std::uint64_t connection = 0;  // connection number, counting from 1
  std::string method;
  std::string target;  // path with its query
  HeaderList headers;
  std::string body;
  bool websocket_upgrade = false;
  unsigned status = 0;  // the answer's status; 0 when none was sent (dropped) or 101 for an upgrade
  // When the request was read and when its answer's status was set (steady clock).
  std::chrono::steady_clock::time_point received{};
  std::chrono::steady_clock::time_point answered{};
  std::string retry_after;  // the answer's Retry-After, when it had one

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::string path() const;                                        // target up to "?"
};

// One WebSocket text frame (or close) in either direction.
struct LoggedFrame {
  std::uint64_t connection = 0;
  bool incoming = false;  // true: from the client
  std::string text;       // for a close: "<close code reason>"
};

// A Ping the relay sent and the Pong that answered it, on the steady clock
// (CLOCK_MONOTONIC, as process.hrtime in Node).
struct LoggedPing {
  std::uint64_t connection = 0;
  std::string payload;
  std::int64_t sent_ns = 0;
  std::optional<std::int64_t> answered_ns;  // the first Pong with this payload
};

// A fault applied to the next `times` requests that match `method` and
// `path` (empty: any). Without a status, drop or accepted, only the delay
// applies and the request is then served normally.
struct Fault {
  std::string method;  // "POST", "GET", ...; empty: any
  std::string path;    // exact request path without query; empty: any
  bool websocket_upgrade = false;  // match WebSocket upgrade requests (only those)
  std::size_t times = 1;
  std::chrono::milliseconds delay{0};  // wait before answering (past a client's time-out)
  std::optional<unsigned> status;      // answer this status with `body` instead
  std::string body;
  std::string content_type = "application/json";
  bool drop = false;  // close the connection after the request was read, answer nothing
  // With `drop`: serve the request first (a POST /events is stored), then
  // close without the answer: a write that took place and whose answer was lost.
  bool serve_before_drop = false;
  // With `status`: send the status line and headers announcing all of
  // `body` (Content-Length), then only its first half, and close.
  bool cut_body = false;
  bool hold = false;  // answer only after release_held() (before any delay)
  // With `hold` or `delay`: the answer is made when the request arrives and
  // only sent after the wait (a read that reaches its reader late, showing
  // the store as it was), instead of being made after it.
  bool answer_on_arrival = false;
  // POST /events only: process the event (stored only when accepted is true)
  // and answer {"accepted": accepted, "event_id": id, "message": message}.
  std::optional<bool> accepted;
  std::string message;
  // POST /query only: requests one of whose filters names this kind in
  // "kinds" (a scripted answer or delay for one lookup among several).
  std::optional<std::uint16_t> query_kind;
  // Matching requests served normally before the fault applies.
  std::size_t skip = 0;
  // Extra headers of the scripted answer (with `status`), e.g. Retry-After.
  HeaderList headers;
  // Only requests whose Host header is this (empty: any): one client among
  // several, reaching the relay by another name ("localhost:PORT").
  std::string host;
  // Only requests whose body holds this text (empty: any).
  std::string body_holds;
};

// What one query may return, as real relays cap it: an asked `limit` above
// `max_limit` is cut to it, a filter without `limit` gets `default_limit`
// (else `max_limit`); each filter of a REQ or a /query on its own. The
// answer stays newest first and ends as usual (EOSE): nothing tells the
// client it was cut. Unset members: no cap. /count is never capped.
struct QueryCaps {
  std::optional<std::uint64_t> max_limit;
  std::optional<std::uint64_t> default_limit;
  bool websocket = true;  // REQ filters
  bool rest = true;       // POST /query filters
  // false: the cursor member `before_id` is ignored, as relays that do not
  // know it do; `until` alone (inclusive) then gives its second again.
  bool before_id = true;
};

// A relay whose pages never run out: each POST /query filter that names
// `kind` in its "kinds" is answered with `page` made-up events of that kind
// (ids unique for the relay's life, times just below the filter's `until`
// or below now, the first value of each of the filter's tag conditions as a
// tag, made-up signatures), however far a reader pages. Other filters are
// served from the store.
struct EndlessPages {
  std::optional<std::uint16_t> kind;  // unset: off (the default)
  std::size_t page = 100;
};

// A limit per key (the NIP-98 signer) on the signed REST requests: at most
// `requests` in a window of `window` that opens with the key's first
// request (on the relay's `now` clock). Past it, 429 with Retry-After (the
// seconds until the window closes, or that moment as an HTTP date) and
// {"error":"rate-limited: too many requests"}; refused requests do not count.
struct RateLimit {
  std::size_t requests = 0;  // 0: no limit
  std::chrono::seconds window{10};
  bool http_date = false;
};

// An extra route (GIF proxy and others): method + exact path (query
// ignored). Checked before the built-in routes, so it can also replace one.
struct Route {
  std::string method;
  std::string path;
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool signed_request = true;  // require a valid NIP-98 header, as every relay route but / and /info
  HeaderList headers;          // extra response headers (e.g. Location for a redirect)
};

// How the relay opens one WebSocket connection.
struct Opening {
  bool send_challenge = true;
  std::optional<std::string> challenge;   // fixed text; default: random hex
  std::size_t challenge_size = 32;        // length of a random challenge, in characters
  std::vector<std::string> before_challenge;  // raw frames sent before the challenge (EVENT, NOTICE, OK)
  std::optional<std::string> refuse_auth;     // answer the AUTH with OK false and this message
  bool require_auth = true;                   // EVENT/REQ before AUTH are refused
  // Stop reading the socket after this many client frames (so Pings go
  // unanswered; the TCP connection stays up). 0: never read.
  std::optional<std::size_t> stop_reading_after;
};

// A scripted answer to the next `times` client frames of one kind, instead
// of the relay's own. EVENT frames match by event kind (any when unset) and
// only once the connection may send them (after AUTH when it is required);
// REQ frames match by subscription-id prefix. A scripted frame is neither
// stored, fanned out nor registered as a subscription. Scripts are tried in
// the order they were added; the first that matches is used up by one.
struct FrameScript {
  enum class Frame { event, req };
  enum class Answer {
    ok_false,    // ["OK", id, false, message]
    ok_id_only,  // ["OK", id]
    closed,      // ["CLOSED", subscription id or "", message]
    notice,      // ["NOTICE", message]
    none,        // no answer at all
    raw,         // `message` as the frame, "{id}" and "{sub}" replaced
  };
  Frame frame = Frame::event;
  std::optional<std::uint16_t> kind;  // EVENT frames of this event kind only
  std::string sub_prefix;             // REQ frames whose subscription id starts with this
  std::size_t times = 1;
  Answer answer = Answer::ok_false;
  std::string message;
};

// Something pushed into live WebSocket connections.
struct Injection {
  enum class Kind {
    text,          // a raw text frame (CLOSED, NOTICE, a forged event, a mid-session AUTH, ...)
    close,         // a Close frame with `code` and `reason`
    drop,          // drop the TCP connection without a closing handshake
    stop_reading,  // stop reading after the next client frame (withheld Pong)
    ping,          // a Ping with `text` as payload
  };
  Kind kind = Kind::text;
  std::string text;
  std::uint16_t code = 1000;
  std::string reason;
};

// Frame texts for injections.
namespace frames {
std::string event(std::string_view subscription_id, std::string_view event_json);
std::string ok(std::string_view event_id, bool accepted, std::string_view message);
std::string eose(std::string_view subscription_id);
std::string closed(std::string_view subscription_id, std::string_view message);
std::string notice(std::string_view message);
std::string auth(std::string_view challenge);
}  // namespace frames

struct FakeRelayOptions {
  std::uint16_t port = 0;  // 0: any free port
  // PEM files: serve https/wss instead of http/ws (same port for both).
  std::optional<std::string> tls_certificate_file;
  std::optional<std::string> tls_private_key_file;
  // The relay's own key (NIP-11 "self"); generated when empty.
  std::optional<std::string> self_secret_hex;
  // Extra members merged into the NIP-11 document (a JSON object text),
  // e.g. {"supported_extensions":["tw-gif"],"gif":{...}}.
  std::string info_extras = "{}";
  // Unix seconds used for NIP-98 windows, Blossom expirations and AUTH skew.
  std::function<std::uint64_t()> now;
  std::chrono::milliseconds max_delay{std::chrono::seconds(30)};  // cap of scripted delays
  std::size_t max_body_bytes = 16u << 20;  // larger request bodies (uploads) get 413
  // A filter listing more values than this in one member ("#d", "ids", ...)
  // is refused as a relay library's validator refuses it: HTTP 400 with the
  // reason for /query and /count, CLOSED for a REQ. Unset: any number.
  std::optional<std::size_t> max_filter_values;
  // On equal created_at a replaceable or addressable event keeps the last
  // arrival instead of NIP-01's lower id.
  bool newest_arrival_wins_ties = false;
  // Subscriptions one connection may hold. Past it, a new REQ is answered
  // CLOSED "error: too many subscriptions", or (drop_oldest_subscription)
  // the least recently written one is forgotten without a word, as a relay
  // library at its defaults does. A REQ that replaces one of the same id
  // is no new subscription. The limit is not published by itself: put
  // {"limitation":{"max_subscriptions":N}} in `info_extras` for that.
  std::optional<std::size_t> max_subscriptions;
  bool drop_oldest_subscription = false;
};

class FakeRelay {
 public:
  // Binds 127.0.0.1 and starts serving; throws std::runtime_error on failure.
  explicit FakeRelay(FakeRelayOptions options = {});
  ~FakeRelay();  // stops and joins
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const;
  std::string http_url() const;  // "http://127.0.0.1:PORT" (https with TLS)
  std::string ws_url() const;    // "ws://127.0.0.1:PORT" (wss with TLS)
  std::string self_pubkey() const;

  // Store. seed/seed_raw bypass every check (invalid events included);
  // seed_raw takes any JSON object text.
  void seed(const nostr::Event& event);
  void seed_raw(std::string json_object);
  // Current contents as JSON texts, newest first.
  std::vector<std::string> stored() const;
  void clear_store();

  // Scripts.
  void add_fault(Fault fault);
  void clear_faults();
  void add_route(Route route);
  void clear_routes();
  void set_info_extras(std::string json_object);
  void set_query_caps(QueryCaps caps);  // QueryCaps{}: no caps (the default)
  void set_endless_pages(EndlessPages endless);  // EndlessPages{}: off (the default)
  void set_rate_limit(RateLimit limit);  // RateLimit{}: none (the default); restarts the windows
  // Body served by the signed GET /moderation/... and /workflows/{id}/runs
  // routes for paths starting with `path_prefix` (default "[]").
  void set_resource(std::string path_prefix, std::string body);
  // Content served by GET /media/<name> (a hash, "hash.ext" or
  // "hash.thumb.jpg"; a bare hash also serves its ".ext" forms). Uploads add
  // their blobs here too.
  void put_media(std::string name, std::string bytes, std::string content_type);
  void add_frame_script(FrameScript script);
  void clear_frame_scripts();
  void push_opening(Opening opening);  // for the next connection (FIFO)
  void set_default_opening(Opening opening);

  // Live WebSocket connections.
  std::vector<std::uint64_t> connections() const;  // open WebSocket connection numbers
  // To one connection, or to all when `connection` is 0; applied (queued
  // on the connections) when this returns. Not for use on the relay's thread.
  void inject(Injection injection, std::uint64_t connection = 0);
  void drop_connections();  // every open WebSocket, no closing handshake
  // Lets every request held by a `hold` fault (each one logged before the
  // call) go on to its answer.
  void release_held();
  // True when the connection completed NIP-42 AUTH, with the pubkey.
  std::optional<std::string> authenticated_pubkey(std::uint64_t connection) const;

  // Logs.
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedFrame> frames() const;
  std::vector<LoggedPing> pings() const;
  std::vector<std::string> notes() const;  // relay-side remarks (unknown filter keys, refusals)
  void clear_logs();

  // Wait (bounded: the suite's limit, as generous as a busy machine needs)
  // until `pred` holds over the logs; returns the final value.
  bool wait_until(const std::function<bool(const FakeRelay&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw_test
