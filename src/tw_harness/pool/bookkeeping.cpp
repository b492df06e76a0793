/*
 * Turns the end of a prompt turn into log lines, session records and result values. The log
 * functions build on prompt_label, record_scope_delivery_success writes into the agent's session
 * state, and the classify and apply functions translate a control signal into an outcome, a batch
 * to hand back or a dropped session. The functions keep no state of their own: what they change
 * belongs to the agent or the SessionState passed in.
 */
#include "tw_harness/pool/bookkeeping.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace tw_harness::pool {

namespace log = platform::log;

namespace {
constexpr std::string_view kTarget = "pool::prompt";
}

std::string prompt_label(const PromptSource& source) {
  const auto* scope = std::get_if<SessionScope>(&source);
  if (!scope) return "heartbeat";
  return "channel " + scope->channel_id().to_string() + " (" + scope->telemetry_label() + ")";
}

void log_stop_reason(const PromptSource& source, acp::StopReason reason) {
  const std::string label = prompt_label(source);
  switch (reason) {
    case acp::StopReason::EndTurn: log::info(kTarget, "turn complete for " + label + ": end_turn"); return;
    case acp::StopReason::Cancelled: log::warn(kTarget, "turn cancelled for " + label); return;
    case acp::StopReason::MaxTokens:
      log::warn(kTarget, "turn hit max_tokens for " + label + ": session will be rotated");
      return;
    case acp::StopReason::MaxTurnRequests:
      log::warn(kTarget, "turn hit max_turn_requests for " + label + ": session will be rotated");
      return;
    case acp::StopReason::Refusal: log::warn(kTarget, "turn refused for " + label); return;
  }
}

std::string delivery_receipt_line(const platform::uuid::Uuid& channel, const std::set<std::string>& ids) {
  std::string joined;
  for (const auto& id : ids) {  // a std::set is already in ascending byte order
    if (!joined.empty()) joined += ',';
    joined += id;
  }
  return "turn delivered Tarnwick events for channel " + channel.to_string() + ": " + joined;
}

void record_scope_delivery_success(OwnedAgent& agent, SessionScope scope, bool standing,
                                   const std::set<std::string>& delivered_ids,
                                   const std::set<std::string>& thread_roots) {
  log::info(kTarget, delivery_receipt_line(scope.channel_id(), delivered_ids));
  // The reference points into the agent's session state, so the inserts below stay with the agent.
  ChannelDeliveryState& state = agent.session_state.mark_scope_delivery_success(scope, standing);
  state.delivered.insert(delivered_ids.begin(), delivered_ids.end());
  for (const auto& root : thread_roots) {
    // A root already listed keeps its place, so a repeat neither refreshes it nor pushes another
    // out. With 1024 roots held, a new one first drops the front entry, and the count stays at
    // 1024.
    if (std::find(state.delivered_order.begin(), state.delivered_order.end(), root) != state.delivered_order.end())
      continue;
    if (state.delivered_order.size() >= kSeenRootsCap) state.delivered_order.pop_front();
    state.delivered_order.push_back(root);
  }
}

EndingSignal ending_signal(const ControlSignal& signal) {
  switch (signal.kind) {
    case ControlSignal::Kind::Cancel: return EndingSignal::Cancel;
    case ControlSignal::Kind::Interrupt: return EndingSignal::Interrupt;
    case ControlSignal::Kind::Steer: return EndingSignal::Steer;
    case ControlSignal::Kind::Rotate: return EndingSignal::Rotate;
    case ControlSignal::Kind::SwitchModel: return EndingSignal::SwitchModel;
  }
  // Reached only by a kind outside the enumerators, which then counts as a cancel.
  return EndingSignal::Cancel;
}

ControlCancelFailure classify_control_cancel_failure(config::DedupMode dedup_mode, acp::AcpError error,
                                                     ControlSignal signal, std::optional<queue::FlushBatch> batch) {
  ControlCancelFailure out;
  using K = acp::AcpError::Kind;
  switch (error.kind()) {
    case K::ProcessExited:
      out.outcome.kind = PromptOutcome::Kind::Exited;
      out.agent_exited = true;
      break;
    case K::IdleTimeout:
      out.outcome.kind = PromptOutcome::Kind::TimedOut;
      out.outcome.timeout = PromptOutcome::Timeout::Idle;
      break;
    // The hard deadline error reports the fixed 5 s grace as its drain time, while CancelTimeout
    // below carries its own duration.
    case K::HardTimeout:
      out.outcome.kind = PromptOutcome::Kind::CancelDrainTimeout;
      out.outcome.drain = kCancelDrainGrace;
      break;
    case K::CancelTimeout:
      out.outcome.kind = PromptOutcome::Kind::CancelDrainTimeout;
      out.outcome.drain = error.duration();
      break;
    default:
      out.outcome.kind = PromptOutcome::Kind::Failed;
      // Only this branch keeps the error itself; the others reduce it to a kind and a time.
      out.outcome.error = std::move(error);
      break;
  }
  // The error has no influence on the batch: dedup mode and ending signal go to the requeue rule
  // in each case.
  out.batch = requeue_cancelled_batch(dedup_mode, ending_signal(signal), std::move(batch));
  return out;
}

void apply_completed_before_control_signal(SessionState& state, const PromptSource& source,
                                           const ControlSignal& signal) {
  // Cancel, Interrupt and Steer came too late to stop anything, so they leave the session in
  // place.
  if (signal.kind != ControlSignal::Kind::Rotate && signal.kind != ControlSignal::Kind::SwitchModel) return;
  state.invalidate(source);
}

std::uint8_t metric_stop_code(acp::StopReason reason) {
  switch (reason) {
    case acp::StopReason::EndTurn: return 0;
    case acp::StopReason::MaxTokens: return 1;
    case acp::StopReason::Cancelled: return 2;
    case acp::StopReason::MaxTurnRequests:
    case acp::StopReason::Refusal: return 4;
  }
  return 4;
}

}  // namespace tw_harness::pool
