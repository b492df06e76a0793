// Bridge between the Node interop suite and the harness's observer side.
// Usage: tw_harness_tool <command> < request.json > answer.json
//   publish_frame  {agent_secret, owner, events: [{kind, payload}]} -> {event}: the first frame the
//                  observer publisher hands to the relay for those events
//   encrypt_metric {agent_secret, owner, costUsd} -> {ciphertext, json}
//   decrypt_frame  {agent_secret, event} -> {ok, payload | error}
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge_keys.hpp"
#include "bridge_main.hpp"

#include "nostr/event.hpp"
#include "platform/rt/rt_channel.hpp"
#include "tw_core/agent_turn_metric.hpp"
#include "tw_core/observer.hpp"
#include "tw_harness/observer/observer_publisher.hpp"

namespace {

using nlohmann::json;
namespace rt = platform::rt;

// Both helpers only forward to the bridge's shared request readers, so key parsing and its errors
// are handled there.
nostr::SecretKey secret(const json& req, const char* name) { return request_secret(req, name); }
nostr::PublicKey pubkey(const json& req, const char* name) { return request_pubkey(req, name); }

// Emits the requested events, starts the publisher on a local io_context and waits for the first
// command it sends towards the relay. Nothing runs until run_auto_advance is called, so the whole
// exchange happens on this thread within this call.
json publish_frame(const json& req) {
  boost::asio::io_context io;
  rt::ManualClock clock;
  auto bus = tw_harness::observer::ObserverHandle::in_process(clock);
  // The events go in before the publisher is spawned, so it has to pick them up from what the bus
  // has kept.
  for (const auto& e : req.at("events"))
    bus.emit(e.at("kind").get<std::string>(), 0, {}, e.at("payload"));
  auto [tx, rx] = rt::channel<tw_harness::relay::RelayCommand>(4);
  auto task = tw_harness::spawn_relay_observer_publisher(io.get_executor(), bus, tw_harness::relay::RelayEventPublisher(tx),
                                                         secret(req, "agent_secret"), pubkey(req, "owner"), clock);
  std::optional<nostr::Event> frame;
  // The lambda captures locals by reference. That works because the loop is run below, before any
  // of them goes out of scope.
  boost::asio::co_spawn(
      io,
      [&]() -> rt::Task<void> {
        // The result has two layers, the timeout's and the channel's, and both must hold before
        // there is a command to inspect.
        auto got = co_await rt::with_timeout(clock, std::chrono::seconds(10), rx.recv());
        if (got && *got) {
          if (auto* p = std::get_if<tw_harness::relay::RelayCommand::PublishEvent>(&(**got).value)) frame = p->event;
        }
        // The publisher is stopped whether or not a frame came.
        co_await task.abort();
      },
      boost::asio::detached);
  rt::run_auto_advance(io, clock);
  // A timeout, an ended channel and a command other than PublishEvent all leave frame empty and
  // end here.
  if (!frame) throw Failure{"no frame published"};
  return {{"event", json::parse(nostr::to_json(*frame))}};
}

// Bad requests throw, while a failed encryption or decryption is returned as ok false with its
// message, so the calling suite can assert on it.
json run(const std::string& command, const json& req) {
  if (command == "publish_frame") return publish_frame(req);
  if (command == "encrypt_metric") {
    tw_core::agent_turn_metric::AgentTurnMetricPayload p;
    p.harness = "tw-harness";
    p.model = "claude";
    p.session_id = "sess-1";
    p.turn_seq = 2;
    p.timestamp = "2026-01-02T03:04:05+00:00";
    // Only the cost comes from the request; the other fields are fixed. A missing or non-numeric
    // costUsd throws from the json library.
    p.turn = tw_core::agent_turn_metric::TokenCounts{.input_tokens = 800, .output_tokens = 200,
                                                      .cost_usd = req.at("costUsd").get<double>()};
    p.delta_reliable = true;
    p.stop_reason = tw_core::agent_turn_metric::StopReason::EndTurn;
    auto enc = tw_core::agent_turn_metric::encrypt_agent_turn_metric(secret(req, "agent_secret"), pubkey(req, "owner"), p);
    if (!enc) return {{"ok", false}, {"error", enc.error().message()}};
    return {{"ok", true}, {"ciphertext", *enc}, {"json", p.to_json()}};
  }
  if (command == "decrypt_frame") {
    // The event is dumped to text again because the parser takes a string, so it passes through
    // the same parser as received JSON.
    auto event = nostr::event_from_json(req.at("event").dump());
    if (!event) throw Failure{event.error().message()};
    auto v = tw_core::observer::decrypt_observer_payload(secret(req, "agent_secret"), *event);
    if (!v) return {{"ok", false}, {"error", v.error().message()}};
    return {{"ok", true}, {"payload", *v}};
  }
  throw Failure{"unknown command: " + command};
}

}  // namespace

int main(int argc, char** argv) { return bridge_main(argc, argv, "tw_harness_tool", run); }
