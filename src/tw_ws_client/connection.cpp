/*
 * Delivers one event to a relay over a WebSocket and reports the relay's OK answer. A publish
 * connects, waits for the relay's challenge, answers it with an auth event, sends the event, waits
 * for the OK with the same event id, and closes. Both waits read through read_one against a fixed
 * deadline and park messages they weren't looking for in pending_, which wait_for_ok searches
 * before it reads. Failures at each stage come back as WsClientError values, and an overall timer
 * covers the whole exchange.
 */
#include "tw_ws_client/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

#include "platform/log.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/url.hpp"

namespace tw_ws_client::connection {
namespace asio = boost::asio;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "tw_ws_client::connection";

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Folds the different ways a connection can end into connection_closed, so callers have one case
// to test; other errors keep their message under the websocket kind.
WsClientError from_ws(const platform::ws::Error& e) {
  using K = platform::ws::Error::Kind;
  if (e.kind() == K::connection_closed || e.kind() == K::already_closed) return WsClientError::connection_closed();
  // A peer that drops the socket without a Close frame is reported as a protocol error by the
  // WebSocket layer, but here it counts as an ordinary closed connection.
  if (e.kind() == K::protocol &&
      e.protocol_violation() == platform::ws::ProtocolViolation::reset_without_closing_handshake)
    return WsClientError::connection_closed();
  return WsClientError::websocket(e.message());
}

}  // namespace

asio::awaitable<std::expected<NostrWsConnection, WsClientError>> NostrWsConnection::connect(
    std::string url, milliseconds limit) {
  auto parsed = platform::url::Url::parse(url);
  if (!parsed) co_return std::unexpected(WsClientError::url(parsed.error().description));
  // A URL can parse well and still have another scheme, such as https, so this is checked before
  // any network work.
  if (parsed->scheme() != "ws" && parsed->scheme() != "wss")
    co_return std::unexpected(WsClientError::url("relay URL scheme must be ws or wss"));
  platform::ws::ConnectOptions options(limit);
  auto ws = co_await platform::ws::Connection::connect(url, options);
  if (!ws) {
    // The WebSocket layer may refuse a URL that passed the checks above; that still surfaces as a
    // url error rather than a websocket one.
    if (ws.error().kind() == platform::ws::Error::Kind::url)
      co_return std::unexpected(WsClientError::url(ws.error().detail()));
    co_return std::unexpected(WsClientError::websocket(ws.error().message()));
  }
  platform::log::debug(kTarget, "connected to relay at " + url);
  co_return NostrWsConnection(std::move(*ws), std::move(url));
}

// Reads at most one frame. A value is a parsed relay message, an empty optional means a frame
// arrived that callers should skip, and an error ends the wait.
asio::awaitable<std::expected<std::optional<RelayMessage>, WsClientError>> NostrWsConnection::read_one(
    Clock::time_point deadline, WaitFor what) {
  auto out_of_time = [&] {
    return what == WaitFor::Challenge ? WsClientError::no_auth_challenge() : WsClientError::timeout();
  };
  auto now = Clock::now();
  // Checked before each read, so a steady stream of unrelated messages can't keep a caller's loop
  // running past its deadline.
  if (now >= deadline) co_return std::unexpected(out_of_time());
  // duration_cast drops fractions, so 0.4 ms left would become a zero timeout; the added
  // millisecond makes it 1, and 2.7 ms becomes 3.
  auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
  auto item = co_await ws_.read(left);
  if (!item) {
    if (item.error().is_timeout()) co_return std::unexpected(out_of_time());
    co_return std::unexpected(from_ws(item.error()));
  }
  using K = platform::ws::Message::Kind;
  switch (item->kind) {
    case K::text: {
      auto parsed = message::parse_relay_message(item->data);
      // A text frame that doesn't parse ends the wait with the parse error; it is not skipped.
      if (!parsed) co_return std::unexpected(parsed.error());
      co_return std::optional<RelayMessage>(std::move(*parsed));
    }
    case K::close: co_return std::unexpected(WsClientError::connection_closed());
    // The WebSocket layer answers a ping with a pong of the same payload
    // itself; binary frames and pongs mean nothing here.
    case K::ping:
    case K::pong:
    case K::binary: break;
  }
  co_return std::optional<RelayMessage>();
}

asio::awaitable<std::expected<std::string, WsClientError>> NostrWsConnection::wait_for_auth_challenge(
    milliseconds timeout) {
  // Fixed once for the whole wait, so skipped frames and parked messages don't restart the clock.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto next = co_await read_one(deadline, WaitFor::Challenge);
    if (!next) co_return std::unexpected(next.error());
    if (!*next) continue;
    RelayMessage& m = **next;
    if (m.type == RelayMessage::Type::Auth) {
      // A challenge of exactly the limit passes; a longer one is refused before it can be copied
      // into a signed auth event.
      if (m.challenge.size() > message::kMaxChallengeBytes)
        co_return std::unexpected(WsClientError::auth_failed("challenge exceeds 1024 bytes"));
      co_return std::move(m.challenge);
    }
    // Kept for a later wait_for_ok, since a message taken off the socket can't be read again.
    pending_.push_back(std::move(m));
  }
}

asio::awaitable<std::expected<OkOutcome, WsClientError>> NostrWsConnection::wait_for_ok(std::string event_id,
                                                                                      milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The OK may already have been read during an earlier wait: if waiting for A received the OK for
  // B, a later wait for B finds it here without touching the socket, even with a zero timeout.
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->type == RelayMessage::Type::Ok && it->event_id == event_id) {
      OkOutcome out{std::move(it->event_id), it->accepted, std::move(it->message)};
      // The fields are moved out first because erase invalidates the iterator; returning at once
      // keeps the loop from advancing it.
      pending_.erase(it);
      co_return out;
    }
  }
  for (;;) {
    auto next = co_await read_one(deadline, WaitFor::Ok);
    if (!next) co_return std::unexpected(next.error());
    if (!*next) continue;
    RelayMessage& m = **next;
    if (m.type == RelayMessage::Type::Ok && m.event_id == event_id)
      co_return OkOutcome{std::move(m.event_id), m.accepted, std::move(m.message)};
    pending_.push_back(std::move(m));
  }
}

asio::awaitable<std::expected<void, WsClientError>> NostrWsConnection::send_raw(std::string_view type,
                                                                               const nostr::Event& event) {
  // Builds the two-element array by hand, for example ["EVENT",{...}], with the type escaped as a
  // JSON string.
  std::string text = "[";
  nostr::append_json_string(text, type);
  text += ",";
  text += nostr::to_json_sorted(event);
  text += "]";
  platform::log::debug(kTarget, "→ relay: " + text);
  // The caller's overall timer bounds the write; this only keeps a stalled
  // socket from holding it forever when used on its own.
  auto sent = co_await ws_.send_text(std::move(text), std::chrono::seconds(75));
  if (!sent) co_return std::unexpected(from_ws(sent.error()));
  co_return std::expected<void, WsClientError>();
}

// The timeout covers only the wait for the OK, as the write has its own bound in send_raw. An OK
// that refuses the event is still a successful result, so callers must look at accepted.
asio::awaitable<std::expected<OkOutcome, WsClientError>> NostrWsConnection::send_event(const nostr::Event& event,
                                                                                     milliseconds timeout) {
  auto sent = co_await send_raw("EVENT", event);
  if (!sent) co_return std::unexpected(sent.error());
  co_return co_await wait_for_ok(event.id, timeout);
}

asio::awaitable<std::expected<void, WsClientError>> NostrWsConnection::authenticate(
    const nostr::SecretKey& keys, const std::optional<nostr::Tag>& auth_tag, const Limits& limits) {
  // The challenge must come first, because the auth event is built from it together with the relay
  // URL. The waits for challenge and OK have separate limits.
  auto challenge = co_await wait_for_auth_challenge(limits.challenge);
  if (!challenge) co_return std::unexpected(challenge.error());
  auto auth = message::build_auth_event(*challenge, relay_url_, keys, auth_tag, unix_now());
  if (!auth) co_return std::unexpected(auth.error());
  auto sent = co_await send_raw("AUTH", *auth);
  if (!sent) co_return std::unexpected(sent.error());
  auto ok = co_await wait_for_ok(auth->id, limits.auth_ok);
  if (!ok) co_return std::unexpected(ok.error());
  // Unlike in send_event, a refusal here is an error, so the caller can't go on to publish on an
  // unauthenticated connection.
  if (!ok->accepted) co_return std::unexpected(WsClientError::auth_failed(ok->message));
  platform::log::debug(kTarget, "NIP-42 authentication successful");
  co_return std::expected<void, WsClientError>();
}

asio::awaitable<void> NostrWsConnection::disconnect() {
  // Our Close goes out; the peer's answer is not waited for beyond a moment.
  (void)co_await ws_.close(std::nullopt, "", milliseconds(200));
}

namespace {

// keys and event are held by reference across suspensions, so the caller must keep both alive
// until the coroutine finishes.
asio::awaitable<std::expected<OkOutcome, WsClientError>> exchange(std::string url, const nostr::SecretKey& keys,
                                                                const nostr::Event& event,
                                                                std::optional<nostr::Tag> auth_tag,
                                                                Limits limits) {
  auto conn = co_await NostrWsConnection::connect(std::move(url), limits.overall);
  if (!conn) co_return std::unexpected(conn.error());
  auto authed = co_await conn->authenticate(keys, auth_tag, limits);
  if (!authed) co_return std::unexpected(authed.error());
  auto ok = co_await conn->send_event(event, limits.event_ok);
  if (!ok) co_return std::unexpected(ok.error());
  // Only the success path says goodbye; earlier returns just drop the connection. A failed close
  // doesn't alter the result already held in ok.
  co_await conn->disconnect();
  co_return std::move(*ok);
}

}  // namespace

asio::awaitable<std::expected<OkOutcome, WsClientError>> publish_event(std::string url,
                                                                     const nostr::SecretKey& keys,
                                                                     const nostr::Event& event,
                                                                     std::optional<nostr::Tag> auth_tag,
                                                                     Limits limits) {
  // An asio awaitable doesn't start until it is awaited, so nothing runs before the timer does and
  // connecting counts against the limit too.
  auto run = exchange(std::move(url), keys, event, std::move(auth_tag), limits);
  auto timed = co_await platform::rt::with_timeout(platform::rt::real_clock(), limits.overall, std::move(run));
  // The outer failure means the timer won; otherwise the inner result, value or error, is passed
  // on unchanged.
  if (!timed) co_return std::unexpected(WsClientError::timeout());
  co_return std::move(*timed);
}

asio::awaitable<std::expected<OkOutcome, WsClientError>> publish_event(std::string url,
                                                                     const nostr::SecretKey& keys,
                                                                     const nostr::Event& event,
                                                                     std::optional<nostr::Tag> auth_tag,
                                                                     std::uint64_t timeout_secs) {
  Limits limits;
  // The clamp to 2^32 seconds keeps the conversion in range: the largest 64-bit value would turn
  // into -1 as a signed count, while 2^32 seconds is about 4.3e12 ms and fits.
  limits.overall = std::chrono::duration_cast<milliseconds>(
      std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(timeout_secs, 1ull << 32))));
  // Passing a Limits selects the overload above, so this is not recursion; the other limits keep
  // their defaults.
  co_return co_await publish_event(std::move(url), keys, event, std::move(auth_tag), limits);
}

// Runs the coroutine on a private io_context in the calling thread, blocking until it is done.
// That lets the lambdas capture locals and parameters by reference.
std::expected<OkOutcome, WsClientError> publish_event_blocking(std::string url, const nostr::SecretKey& keys,
                                                               const nostr::Event& event,
                                                               std::optional<nostr::Tag> auth_tag, Limits limits) {
  asio::io_context io;
  std::optional<std::expected<OkOutcome, WsClientError>> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await publish_event(std::move(url), keys, event, std::move(auth_tag), limits);
      },
      [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) {
    try {
      // Rethrowing is how the stored exception's text is reached; one not derived from
      // std::exception passes on to the caller.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return std::unexpected(WsClientError::websocket(e.what()));
    }
  }
  // Keeps the dereference below from touching an empty optional if run() ends with neither a
  // result nor an exception.
  if (!out) return std::unexpected(WsClientError::connection_closed());
  return std::move(*out);
}

}  // namespace tw_ws_client::connection
