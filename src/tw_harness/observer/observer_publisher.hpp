#pragma once
// The relay observer publisher: the one task that carries observer events to
// the agent's owner. It replays what the bus kept, queues everything in an
// ObserverPublishQueue and, once a second, publishes one frame as a signed,
// NIP-44 encrypted kind 24200 "telemetry" event through the relay connection.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "nostr/keys.hpp"
#include "platform/rt/rt_core.hpp"
#include "platform/rt/rt_task.hpp"
#include "tw_harness/observer/observer.hpp"
#include "tw_harness/relay/relay.hpp"

namespace tw_harness {

inline constexpr std::chrono::seconds kObserverPublishPeriod{1};

// What the task needs to build frames.
struct ObserverPublisherKeys {
  nostr::SecretKey agent;
  nostr::PublicKey owner;
  std::string agent_hex;
  std::string owner_hex;

  ObserverPublisherKeys(nostr::SecretKey agent_keys, nostr::PublicKey owner_key);
};

// Starts the task; it runs until it is aborted (or the bus closes and its
// queue is empty).
platform::rt::JoinHandle<void> spawn_relay_observer_publisher(const boost::asio::any_io_executor& executor,
                                                              observer::ObserverHandle bus,
                                                              relay::RelayEventPublisher relay,
                                                              nostr::SecretKey agent_keys, nostr::PublicKey owner,
                                                              platform::rt::Clock& clock = platform::rt::real_clock());

boost::asio::awaitable<void> run_relay_observer_publisher(observer::ObserverHandle bus,
                                                          relay::RelayEventPublisher relay, ObserverPublisherKeys keys,
                                                          platform::rt::Clock& clock);

// Fits, encrypts, wraps, signs and queues one frame; every failure is logged
// and the frame dropped. True when the frame was handed to the relay.
boost::asio::awaitable<bool> publish_relay_observer_event(observer::ObserverEvent frame,
                                                          const ObserverPublisherKeys& keys,
                                                          relay::RelayEventPublisher& relay,
                                                          platform::rt::Clock& clock);

}  // namespace tw_harness
