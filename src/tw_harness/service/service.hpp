#pragma once
// The harness service: start-up, the main loop and the shutdown sequence.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "nostr/event.hpp"
#include "platform/rt/rt_channel.hpp"
#include "platform/rt/rt_core.hpp"
#include "tw_harness/config/config.hpp"
#include "tw_harness/relay/relay.hpp"
#include "tw_harness/service/entry.hpp"

namespace tw_harness {

// What the service takes besides its configuration (tests scale the clock
// and the relay's timings).
struct ServiceOptions {
  platform::rt::Clock* clock = &platform::rt::real_clock();
  relay::RelayOptions relay;
  // The program git runs as its helpers; this process's own when empty.
  std::string executable;
  config::EnvLookup env = config::process_env();
  // Opens the relay connection; relay::HarnessRelay::connect when empty
  // (tests hand in a handle whose background task they own).
  std::function<platform::rt::asio::awaitable<std::expected<relay::HarnessRelay, relay::RelayError>>(
      std::string relay_url, std::string pubkey_hex, nostr::SecretKey keys,
      std::optional<relay::OwnerAttestation> auth_tag, relay::RelayOptions options)>
      connect_relay;
};

// The start-up watermark: now without a floor; with one, the floor, raised
// to 15 minutes before now when older and ignored when in the future.
std::uint64_t startup_watermark(std::uint64_t now, std::optional<std::uint64_t> floor);

// A kind 9 event whose trimmed content is exactly `command` and that tags
// the agent ("p" with the agent's hex key).
bool is_owner_control_command(const nostr::Event& event, std::uint32_t kind, std::string_view command,
                              const std::string& agent_hex);

// The service: start-up, then the main loop until a shutdown, then the
// shutdown sequence. An error when start-up fails, or, after the shutdown
// sequence, when the loop ended because the service could no longer serve
// (every agent dead, the relay task gone). `started` fires just before the
// main loop.
platform::rt::asio::awaitable<std::expected<void, TopError>> run_harness(
    config::Config config, platform::rt::WatchReceiver<bool> shutdown_rx, platform::rt::WatchSender<bool> shutdown_tx,
    platform::rt::OneshotSender<bool> started, ServiceOptions options = {});

// The service mode of the program: the git directories earlier harnesses
// left behind are removed, then the signal task and the service run until
// it ends (or until a signal abandons its start-up).
std::expected<void, TopError> run_service_mode(config::Config config);

}  // namespace tw_harness
