#pragma once
// What a turn records when it ends: its label and stop-reason line, what the
// scope's session has now been shown, and what a control signal taken during
// or after the prompt means for the result.
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "tw_harness/pool/pool.hpp"
#include "tw_harness/prompt/event_queue.hpp"

namespace tw_harness::pool {

inline constexpr std::size_t kSeenRootsCap = 1024;
inline constexpr std::chrono::seconds kCancelDrainGrace{5};

// "heartbeat", or "channel <uuid> (<scope label>)".
std::string prompt_label(const PromptSource& source);
// One line under "pool::prompt" at the level the stop reason calls for.
void log_stop_reason(const PromptSource& source, acp::StopReason reason);
// "turn delivered Tarnwick events for channel <uuid>: <ids sorted, comma-joined>".
std::string delivery_receipt_line(const platform::uuid::Uuid& channel, const std::set<std::string>& ids);
// Logs the receipt line and records the standing flag, the delivered ids and
// the thread roots (first in, first out, at most 1024) of the scope.
void record_scope_delivery_success(OwnedAgent& agent, SessionScope scope, bool standing,
                                   const std::set<std::string>& delivered_ids,
                                   const std::set<std::string>& thread_roots);

struct ControlCancelFailure {
  std::optional<queue::FlushBatch> batch;
  PromptOutcome outcome;
  bool agent_exited = false;
};

// The result of a control signal whose cancel ended with an error.
ControlCancelFailure classify_control_cancel_failure(config::DedupMode dedup_mode, acp::AcpError error,
                                                     ControlSignal signal, std::optional<queue::FlushBatch> batch);
// A Rotate or SwitchModel taken after the prompt completed still forgets the
// source's session.
void apply_completed_before_control_signal(SessionState& state, const PromptSource& source,
                                           const ControlSignal& signal);
// The metric stop code of a stop reason: EndTurn 0, MaxTokens 1,
// Cancelled 2, the others 4.
std::uint8_t metric_stop_code(acp::StopReason reason);
EndingSignal ending_signal(const ControlSignal& signal);

}  // namespace tw_harness::pool
