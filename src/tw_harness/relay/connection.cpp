/*
 * Logs in to the relay over a fresh WebSocket and hands back the socket with whatever else arrived
 * meanwhile. do_connect runs the steps in order: open, challenge, signed answer, OK. wait_for
 * serves both waits and puts unrelated messages into one buffer, which do_connect owns and
 * searches before it reads further. A failed step ends the attempt with a RelayError; trying again
 * is left to the caller. ws_send_timeout and send_auth_response also serve the running connection,
 * for pongs and later challenges.
 */
#include "tw_harness/relay/connection.hpp"

#include "nostr/nip42.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"

namespace tw_harness::relay {

namespace {

namespace ws = platform::ws;
namespace rt = platform::rt;

// Times before the epoch become 0, since the cast would turn a negative count into a huge one.
std::uint64_t unix_seconds(const rt::Clock& clock) {
  auto d = clock.system_now().time_since_epoch();
  if (d < std::chrono::system_clock::duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// How a read failure during the login ends the attempt.
RelayError read_failure(const ws::Error& e) {
  // A peer that went away, with or without a closing handshake, is reported as one kind,
  // ConnectionClosed; other errors keep the library's own.
  if (e.kind() == ws::Error::Kind::connection_closed || e.kind() == ws::Error::Kind::already_closed ||
      (e.kind() == ws::Error::Kind::protocol &&
       e.protocol_violation() == ws::ProtocolViolation::reset_without_closing_handshake))
    return RelayError::connection_closed();
  return RelayError::websocket(e);
}

enum class WaitFor { Challenge, Ok };

// Reads frames until the challenge (or the OK naming `auth_id`) arrives;
// everything else goes to the buffer.
boost::asio::awaitable<std::expected<RelayMessage, RelayError>> wait_for(ws::Connection& socket,
                                                                         HandshakeBuffer& buffer, WaitFor what,
                                                                         std::string_view auth_id,
                                                                         const ConnectEnv& env) {
  rt::Clock& clock = env.clock_ref();
  const auto limit = what == WaitFor::Challenge ? env.timings.challenge : env.timings.ok;
  // Fixed once for the whole wait, so pings and unrelated messages do not extend it: with 20 s
  // allowed, a frame read at 15 s leaves 5 s for the next.
  const auto deadline = clock.now() + limit;
  auto expired = [what] {
    return what == WaitFor::Challenge ? RelayError::no_auth_challenge() : RelayError::timeout();
  };
  for (;;) {
    const auto now = clock.now();
    if (now >= deadline) co_return std::unexpected(expired());
    auto got = co_await rt::with_timeout(clock, deadline - now, socket.read(std::nullopt));
    // Two results are nested: the outer one is empty when the time ran out, the inner one when the
    // read itself failed.
    if (!got) co_return std::unexpected(expired());
    if (!*got) co_return std::unexpected(read_failure(got->error()));
    ws::Message& m = **got;
    switch (m.kind) {
      case ws::Message::Kind::close: co_return std::unexpected(RelayError::connection_closed());
      case ws::Message::Kind::ping: {
        ws::Message pong;
        pong.kind = ws::Message::Kind::pong;
        pong.data = std::move(m.data);
        auto sent = co_await ws_send_timeout(socket, std::move(pong), env.timings.send);
        if (!sent) co_return std::unexpected(RelayError::timeout());
        continue;
      }
      case ws::Message::Kind::binary:
      case ws::Message::Kind::pong: continue;
      // Leaves only the switch, so text frames alone reach the parser below.
      case ws::Message::Kind::text: break;
    }
    auto parsed = parse_relay_message(m.data);
    // Stricter than on_text, which logs such a frame and goes on: during the login it ends the
    // attempt.
    if (!parsed) co_return std::unexpected(parsed.error());
    if (what == WaitFor::Challenge && parsed->get<RelayMessage::Auth>()) co_return std::move(*parsed);
    if (what == WaitFor::Ok) {
      if (const auto* ok = parsed->get<RelayMessage::Ok>(); ok && ok->event_id == auth_id)
        co_return std::move(*parsed);
    }
    buffer.push_back(std::move(*parsed));
  }
}

}  // namespace

boost::asio::awaitable<std::expected<void, RelayError>> ws_send_timeout(ws::Connection& socket, ws::Message message,
                                                                        std::chrono::milliseconds limit) {
  // Starts as success, so a kind added without its own case would be reported as sent.
  std::expected<void, ws::Error> r;
  switch (message.kind) {
    case ws::Message::Kind::text: r = co_await socket.send_text(std::move(message.data), limit); break;
    case ws::Message::Kind::ping: r = co_await socket.send_ping(std::move(message.data), limit); break;
    case ws::Message::Kind::pong: r = co_await socket.send_pong(std::move(message.data), limit); break;
    case ws::Message::Kind::close:
      r = co_await socket.close(message.close_code, std::move(message.data), limit);
      break;
    case ws::Message::Kind::binary:
      co_return std::unexpected(RelayError::websocket(ws::Error(ws::Error::Kind::protocol, "binary frames are not sent")));
  }
  if (r) co_return std::expected<void, RelayError>();
  if (r.error().is_timeout()) co_return std::unexpected(RelayError::timeout());
  co_return std::unexpected(RelayError::websocket(r.error()));
}

std::expected<nostr::Tags, RelayError> auth_event_tags(std::string_view relay_url, std::string_view challenge,
                                                       const std::optional<OwnerAttestation>& auth_tag) {
  auto url = platform::url::Url::parse(relay_url);
  if (!url) return std::unexpected(RelayError::http("invalid relay URL: " + url.error().message()));
  if (url->scheme() != "ws" && url->scheme() != "wss")
    return std::unexpected(RelayError::http("invalid relay URL: scheme must be ws or wss (got " + url->scheme() + ")"));
  std::size_t seps = 0;
  for (std::size_t pos = relay_url.find("://"); pos != std::string_view::npos; pos = relay_url.find("://", pos + 3))
    ++seps;
  if (seps != 1) return std::unexpected(RelayError::http("invalid relay URL: \"://\" must appear exactly once"));
  nostr::Tags tags;
  // The two orders are not interchangeable: the NIP-01 event id is a hash over the serialised
  // tags, so the order chosen here goes into the id and the signature.
  if (auth_tag) {
    tags.push_back(nostr::nip42::relay_tag(relay_url));
    tags.push_back(nostr::nip42::challenge_tag(challenge));
    tags.push_back(auth_tag->to_tag());
  } else {
    tags.push_back(nostr::nip42::challenge_tag(challenge));
    tags.push_back(nostr::nip42::relay_tag(relay_url));
  }
  return tags;
}

boost::asio::awaitable<std::expected<std::string, RelayError>> send_auth_response(
    ws::Connection& socket, std::string_view relay_url, std::string_view challenge, const nostr::SecretKey& keys,
    const std::optional<OwnerAttestation>& auth_tag, const ConnectEnv& env) {
  auto tags = auth_event_tags(relay_url, challenge, auth_tag);
  if (!tags) co_return std::unexpected(tags.error());
  // Signed with wall-clock time, because NIP-42 relays compare created_at with their own; the
  // deadlines run on clock.now() instead.
  nostr::Event event = nostr::nip42::sign_auth(keys, unix_seconds(env.clock_ref()), std::move(*tags));
  ws::Message frame;
  frame.kind = ws::Message::Kind::text;
  frame.data = "[\"AUTH\"," + nostr::to_json(event) + "]";
  auto sent = co_await ws_send_timeout(socket, std::move(frame), env.timings.send);
  if (!sent) co_return std::unexpected(sent.error());
  platform::log::debug(kLogTarget, "sent AUTH response for challenge");
  // The relay's OK names this id: do_connect waits for it, and dispatch keeps it to recognise a
  // refused login.
  co_return event.id;
}

// keys, auth_tag and env are references held across suspensions, so they must outlive the awaited
// call; relay_url is taken by value.
boost::asio::awaitable<std::expected<Connected, RelayError>> do_connect(
    std::string relay_url, const nostr::SecretKey& keys, const std::optional<OwnerAttestation>& auth_tag,
    const ConnectEnv& env) {
  if (auto url = platform::url::Url::parse(relay_url); !url)
    co_return std::unexpected(RelayError::http("invalid relay URL: " + url.error().message()));

  rt::Clock& clock = env.clock_ref();
  ws::ConnectOptions options(env.timings.open);
  options.extra_ca_file = env.extra_ca_file;
  auto opened = co_await rt::with_timeout(clock, env.timings.open, ws::Connection::connect(relay_url, options));
  // The open limit is given both to this timer and to the library; whichever ends first, the
  // result is ConnectionClosed, not Timeout.
  if (!opened) co_return std::unexpected(RelayError::connection_closed());
  if (!*opened) {
    if (opened->error().is_timeout()) co_return std::unexpected(RelayError::connection_closed());
    co_return std::unexpected(RelayError::websocket(opened->error()));
  }
  ws::Connection socket = std::move(**opened);
  platform::log::debug(kLogTarget, "connected to relay at " + relay_url);

  HandshakeBuffer buffer;
  auto challenge = co_await wait_for(socket, buffer, WaitFor::Challenge, std::string_view(), env);
  if (!challenge) co_return std::unexpected(challenge.error());

  // get() cannot return null here: with WaitFor::Challenge, wait_for returns no other message than
  // AUTH.
  auto auth_id = co_await send_auth_response(socket, relay_url, challenge->get<RelayMessage::Auth>()->challenge,
                                             keys, auth_tag, env);
  if (!auth_id) co_return std::unexpected(auth_id.error());

  std::optional<RelayMessage::Ok> answer;
  // wait_for reads only the socket, so an OK already buffered would be missed without this look.
  // It is copied before the erase destroys it, and the loop stops because erasing invalidates the
  // iterator.
  for (auto it = buffer.begin(); it != buffer.end(); ++it) {
    if (const auto* ok = it->get<RelayMessage::Ok>(); ok && ok->event_id == *auth_id) {
      answer = *ok;
      buffer.erase(it);
      break;
    }
  }
  if (!answer) {
    auto got = co_await wait_for(socket, buffer, WaitFor::Ok, *auth_id, env);
    if (!got) co_return std::unexpected(got.error());
    answer = *got->get<RelayMessage::Ok>();
  }
  if (!answer->accepted) co_return std::unexpected(RelayError::auth_failed(answer->message));
  platform::log::debug(kLogTarget, "NIP-42 authentication successful (event " + answer->event_id + ")");
  co_return Connected{std::move(socket), std::move(buffer)};
}

}  // namespace tw_harness::relay
