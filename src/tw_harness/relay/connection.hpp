#pragma once
// One authenticated WebSocket connection to the relay: open, wait for the
// NIP-42 challenge, answer it and wait for the relay's OK. Messages that
// arrive meanwhile are kept, in order, in the handshake buffer.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "nostr/keys.hpp"
#include "platform/net/ws.hpp"
#include "platform/rt/rt_core.hpp"
#include "tw_core/nip_oa.hpp"
#include "tw_harness/relay/error.hpp"
#include "tw_harness/relay/message.hpp"

namespace tw_harness::relay {

using OwnerAttestation = tw_sdk::nip_oa::ParsedAuthTag;
using HandshakeBuffer = std::deque<RelayMessage>;

// Time limits of one connection attempt and of single writes.
struct ConnectTimings {
  std::chrono::milliseconds open{std::chrono::seconds(30)};       // TCP, TLS and upgrade
  std::chrono::milliseconds challenge{std::chrono::seconds(20)};  // until AUTH arrives
  std::chrono::milliseconds ok{std::chrono::seconds(20)};         // until our AUTH's OK
  std::chrono::milliseconds send{std::chrono::seconds(10)};       // each write
};

// Everything one login needs besides the URL and identity.
struct ConnectEnv {
  platform::rt::Clock* clock = nullptr;  // null: the real clock
  ConnectTimings timings;
  std::optional<std::string> extra_ca_file;  // PEM added to the system CAs (tests)

  platform::rt::Clock& clock_ref() const { return clock ? *clock : platform::rt::real_clock(); }
};

struct Connected {
  platform::ws::Connection socket;
  HandshakeBuffer buffer;
};

boost::asio::awaitable<std::expected<Connected, RelayError>> do_connect(
    std::string relay_url, const nostr::SecretKey& keys, const std::optional<OwnerAttestation>& auth_tag,
    const ConnectEnv& env = {});

// Builds, signs and sends the kind 22242 answer to `challenge`; returns the
// id of the event sent. Does not wait for the OK.
boost::asio::awaitable<std::expected<std::string, RelayError>> send_auth_response(
    platform::ws::Connection& socket, std::string_view relay_url, std::string_view challenge,
    const nostr::SecretKey& keys, const std::optional<OwnerAttestation>& auth_tag, const ConnectEnv& env = {});

// The tags of the authentication event, in the order the relay expects.
std::expected<nostr::Tags, RelayError> auth_event_tags(std::string_view relay_url, std::string_view challenge,
                                                       const std::optional<OwnerAttestation>& auth_tag);

// One frame (text, ping, pong or close) with a time limit: Timeout when it
// passes, WebSocket on a library error.
boost::asio::awaitable<std::expected<void, RelayError>> ws_send_timeout(platform::ws::Connection& socket,
                                                                        platform::ws::Message message,
                                                                        std::chrono::milliseconds limit);

}  // namespace tw_harness::relay
