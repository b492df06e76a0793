#pragma once
// The end of a prompt turn: the prompt is sent and raced against the main
// loop's control signal, the outcome decides what happens to the agent's
// sessions and to the batch, the metric goes to the owner and exactly one
// result goes back to the main loop.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tw_harness/pool/bookkeeping.hpp"
#include "tw_harness/pool/turn.hpp"

namespace tw_harness::pool {

inline constexpr std::chrono::seconds kRecentlyActiveWindow{60};

// What a successful channel turn has shown the scope's session.
struct DeliveryRecord {
  std::set<std::string> delivered;     // batch ids and the context ids sent this turn
  std::set<std::string> thread_roots;  // the root of a thread context that was sent
};

struct PromptEnd {
  PromptOutcome outcome;
  std::optional<queue::FlushBatch> batch;
  std::uint8_t stop_code = kStopError;
  std::optional<usage::TurnUsage> usage;
};

// A duration as its whole seconds ("45").
std::string whole_seconds(std::chrono::nanoseconds d);

PromptOutcome of_kind(PromptOutcome::Kind kind);
PromptOutcome completed(acp::StopReason reason);
PromptOutcome failed(acp::AcpError error);
PromptOutcome idle_timeout();
// TimedOut Hard, recently active when the silence was under 60 s.
PromptOutcome hard_timeout(std::chrono::nanoseconds silence);

// Sends the prompt blocks and waits for the answer or, when there is a
// receiver, a control signal (the prompt is looked at first; a receiver
// closed without a signal counts as Cancel). Applies the outcome to the
// agent's sessions and takes the turn's usage.
platform::rt::Task<PromptEnd> deliver_prompt(OwnedAgent& agent, const PromptContext& context,
                                             const PromptSource& source, std::string session_id,
                                             std::vector<std::string> blocks,
                                             std::optional<platform::rt::OneshotReceiver<ControlSignal>> control,
                                             std::optional<queue::FlushBatch> batch, DeliveryRecord record);

// Drops the agent's steer receiver and hands the agent and the turn's result
// to the main loop; a closed channel drops both silently.
void send_prompt_result(platform::rt::Sender<PromptResult>& results, const std::string& turn_id, OwnedAgent agent,
                        PromptSource source, PromptOutcome outcome, std::optional<queue::FlushBatch> batch);

// Publishes the turn's metric, then sends the result.
platform::rt::Task<void> finish_turn(platform::rt::Sender<PromptResult>& results, const PromptContext& context,
                                     std::string turn_id, OwnedAgent agent, PromptSource source, PromptEnd end);

}  // namespace tw_harness::pool
