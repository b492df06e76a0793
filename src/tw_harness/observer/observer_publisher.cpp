/*
 * Turns bus events into encrypted relay events, one frame per tick. Spawning builds the keys and
 * starts a loop that first queues the bus's kept events, then alternates between taking one live
 * event into the queue and, on a tick, sending the queue's next frame. Sending fits, serializes,
 * scrubs, encrypts, wraps and signs in that order, because scrubbing needs plain text and the
 * signature covers the finished template. The loop ignores the send result, so a failed frame
 * costs its own events and not the task.
 */
#include "tw_harness/observer/observer_publisher.hpp"

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/rt/rt_select.hpp"
#include "platform/scrub.hpp"
#include "tw_core/builders_observer.hpp"
#include "tw_core/observer.hpp"
#include "tw_harness/observer/observer_queue.hpp"

namespace tw_harness {

namespace {

constexpr std::string_view kLogTarget = "tw_harness::observer";

void warn(std::string text) { platform::log::warn(kLogTarget, text); }

}  // namespace

// The hex forms are read from the members, not from agent_keys, which is already moved from. This
// relies on agent and owner being declared before them in the struct.
ObserverPublisherKeys::ObserverPublisherKeys(nostr::SecretKey agent_keys, nostr::PublicKey owner_key)
    : agent(std::move(agent_keys)),
      owner(owner_key),
      agent_hex(agent.public_key_hex()),
      owner_hex(owner.to_hex()) {}

boost::asio::awaitable<bool> publish_relay_observer_event(observer::ObserverEvent frame,
                                                          const ObserverPublisherKeys& keys,
                                                          relay::RelayEventPublisher& relay,
                                                          platform::rt::Clock& clock) {
  // The frame is this call's own copy, and cutting replaces its payload, so the copies kept by the
  // bus stay whole. Frames from the queue were measured there already and normally pass on the
  // length check alone.
  fit_observer_event_to_budget(frame);
  std::string cipher;
  {
    // Only cipher outlives this block. Both kinds of error are parked in failure instead of
    // returning at once, so every path reaches the wipe before the co_return or the later
    // co_await.
    std::string plain;
    std::optional<tw_core::observer::ObserverPayloadError> failure;
    // Written strictly: text that is not UTF-8 cannot be sent.
    if (auto text = observer::to_json_text_strict(frame)) {
      plain = std::move(*text);
      // Whatever an agent or a tool printed is mirrored here, the agent's own
      // key included (its shell has it): masked before the frame leaves.
      platform::scrub::scrub(plain);
    } else {
      failure = tw_core::observer::ObserverPayloadError::json(text.error());
    }
    if (!failure) {
      auto enc = tw_core::observer::encrypt_observer_json(keys.agent, keys.owner, plain);
      if (enc)
        cipher = std::move(*enc);
      else
        failure = enc.error();
    }
    platform::crypto::secure_wipe(plain);
    if (failure) {
      warn("failed to encrypt relay observer event: " + failure->message());
      co_return false;
    }
  }
  auto tmpl = tw_sdk::builders::build_agent_observer_frame(keys.owner_hex, keys.agent_hex, "telemetry", cipher);
  if (!tmpl) {
    warn("failed to build relay observer event: " + tmpl.error().message());
    co_return false;
  }
  // The signed time is the moment of sending, cut to whole seconds (12.9 s gives 12). The event's
  // own time travels inside the encrypted text.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
  nostr::Event event = tw_sdk::builders::sign_template(*tmpl, keys.agent, static_cast<std::uint64_t>(secs));
  auto sent = co_await relay.publish_event(std::move(event));
  if (!sent) {
    warn("relay observer event dropped: " + sent.error().message());
    co_return false;
  }
  co_return true;
}

// The bus, relay, keys and queue live in this coroutine's frame, so the references handed to each
// publish stay valid while it is suspended.
boost::asio::awaitable<void> run_relay_observer_publisher(observer::ObserverHandle bus,
                                                          relay::RelayEventPublisher relay, ObserverPublisherKeys keys,
                                                          platform::rt::Clock& clock) {
  // Subscribe before the snapshot so nothing falls between them; what both
  // deliver is filtered by the replay mark.
  observer::ObserverReceiver rx = bus.subscribe();
  // Sequence numbers start at 1, so 0 lets everything through when the replay is empty. After a
  // replay ending at seq 40, a received 40 is skipped and 41 is queued.
  std::uint64_t replay_mark = 0;
  ObserverPublishQueue queue;
  for (auto& e : bus.snapshot()) {
    replay_mark = std::max(replay_mark, e.seq);
    queue.ingest(std::move(e));
  }
  platform::rt::Interval ticker(clock, kObserverPublishPeriod, platform::rt::FirstTick::AfterPeriod,
                                platform::rt::MissedTick::Skip);
  bool closed = false;
  for (;;) {
    // Rebuilt each round because select_fair consumes it. The push order fixes the index tested
    // below: 0 is the receiver, 1 the ticker.
    std::vector<platform::rt::Source> sources;
    sources.push_back(platform::rt::when(!closed, platform::rt::ready_source(rx)));
    sources.push_back(platform::rt::tick_source(ticker));
    std::size_t which = co_await platform::rt::select_fair(std::move(sources));
    if (which == 0) {
      auto r = rx.try_recv();
      if (r) {
        if (r->seq > replay_mark) queue.ingest(std::move(*r));
      } else if (r.error().kind == platform::rt::BroadcastRecvError::Kind::Lagged) {
        // Lagging loses only the events the channel dropped; what is already queued remains, and
        // reading goes on.
        platform::log::warn(kLogTarget, "relay observer publisher lagged",
                            {{"dropped", std::to_string(r.error().lagged)}});
      } else if (r.error().kind == platform::rt::BroadcastRecvError::Kind::Closed) {
        closed = true;
      }
      continue;
    }
    if (!ticker.try_tick()) continue;
    // The receiver is not read while this waits, so new events pile up in the bus channel within
    // its limits. A frame carries one channel's events, so a backlog from three channels needs at
    // least three ticks.
    if (auto frame = queue.next_frame()) co_await publish_relay_observer_event(std::move(*frame), keys, relay, clock);
    if (closed && queue.empty()) co_return;
  }
}

platform::rt::JoinHandle<void> spawn_relay_observer_publisher(const boost::asio::any_io_executor& executor,
                                                              observer::ObserverHandle bus,
                                                              relay::RelayEventPublisher relay,
                                                              nostr::SecretKey agent_keys, nostr::PublicKey owner,
                                                              platform::rt::Clock& clock) {
  // Everything but the clock is moved into the task; the clock is held by reference and must
  // outlive it.
  ObserverPublisherKeys keys(std::move(agent_keys), owner);
  return platform::rt::spawn(executor, run_relay_observer_publisher(std::move(bus), std::move(relay),
                                                                    std::move(keys), clock));
}

}  // namespace tw_harness
