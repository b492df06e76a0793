/*
 * Runs one prompt turn to its end and turns whatever ended it into a PromptEnd. deliver_prompt
 * spawns the prompt as its own task and waits for its answer or a control signal; after_signal
 * handles the signal, after_prompt the answer, and after_idle_timeout the cancel that an idle
 * timeout needs. These helpers edit the agent's session state as they go, so the agent must stay
 * in place until deliver_prompt returns. finish_turn then publishes the metric and moves the
 * agent, with the outcome and the batch, into the result for the main loop.
 */
#include "tw_harness/pool/delivery.hpp"

#include "platform/log.hpp"
#include "platform/rt/rt_select.hpp"
#include "platform/time.hpp"
#include "tw_harness/acp/messages.hpp"

namespace tw_harness::pool {

namespace log = platform::log;
namespace rt = platform::rt;
using acp::AcpError;
using acp::StopReason;

std::string whole_seconds(std::chrono::nanoseconds d) {
  // The cast drops the fraction, so 1.9 s gives "1".
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

PromptOutcome completed(StopReason reason) {
  PromptOutcome o;
  o.kind = PromptOutcome::Kind::Completed;
  o.stop_reason = reason;
  return o;
}

PromptOutcome of_kind(PromptOutcome::Kind kind) {
  PromptOutcome o;
  o.kind = kind;
  return o;
}

PromptOutcome idle_timeout() {
  PromptOutcome o = of_kind(PromptOutcome::Kind::TimedOut);
  o.timeout = PromptOutcome::Timeout::Idle;
  return o;
}

PromptOutcome failed(acp::AcpError error) {
  PromptOutcome o = of_kind(PromptOutcome::Kind::Failed);
  o.error = std::move(error);
  return o;
}

PromptOutcome hard_timeout(std::chrono::nanoseconds silence) {
  PromptOutcome o = of_kind(PromptOutcome::Kind::TimedOut);
  o.timeout = PromptOutcome::Timeout::Hard;
  // The comparison is strict: 59 s of silence counts as recent activity, exactly 60 s does not.
  o.recently_active = silence < kRecentlyActiveWindow;
  return o;
}

namespace {

constexpr std::string_view kDeliveryTarget = "pool::prompt";

void record_success(OwnedAgent& agent, const PromptSource& source, const DeliveryRecord& record) {
  // The standing flag is wanted only for an agent without system prompt support; with support, a
  // heartbeat success records nothing.
  const bool standing = !agent.has_system_prompt_support();
  if (const auto* scope = std::get_if<SessionScope>(&source)) {
    record_scope_delivery_success(agent, *scope, standing, record.delivered, record.thread_roots);
  } else if (standing) {
    agent.session_state.heartbeat_standing_delivered = true;
  }
}

void rotate_if_due(OwnedAgent& agent, const PromptContext& context, const PromptSource& source, StopReason reason) {
  // Hitting either limit rotates at once and leaves the turn counter alone. Any other stop reason
  // adds one to the source's counter, provided a turn limit is set; 0 means no limit. With a limit
  // of 3, the first two turns leave 1 and 2, and the third makes 3 >= 3 and rotates.
  bool rotate = reason == StopReason::MaxTokens || reason == StopReason::MaxTurnRequests;
  if (!rotate && context.max_turns_per_session != 0) {
    std::uint32_t* count = nullptr;
    if (const auto* scope = std::get_if<SessionScope>(&source)) {
      // The index operator starts a scope without an entry at zero, so its first turn counts as 1.
      count = &agent.session_state.turn_counts[*scope];
    } else {
      count = &agent.session_state.heartbeat_turns;
    }
    *count += 1;
    rotate = *count >= context.max_turns_per_session;
  }
  if (!rotate) return;
  log::info("pool::session", "rotating session for " + to_string(source) + " after " +
                                 std::string(acp::debug_name(reason)));
  agent.session_state.invalidate(source);
}

// Step after an idle timeout: cancel and drain; a clean stop keeps the session.
rt::Task<PromptEnd> after_idle_timeout(OwnedAgent& agent, const PromptContext& context, const PromptSource& source,
                                       const std::string& session_id, std::optional<queue::FlushBatch> batch) {
  log::warn(kDeliveryTarget, "idle timeout (" + whole_seconds(context.idle_timeout) + "s): cancelling session " + session_id);
  PromptEnd end;
  // A failed turn hands its batch back in either dedup mode: drop mode
  // drops what arrives while a turn is in flight, never what a turn took.
  end.batch = std::move(batch);
  auto stopped = co_await agent.client.cancel_with_cleanup(session_id);
  if (stopped) {
    log_stop_reason(source, *stopped);
    end.stop_code = kStopCancelled;
    end.outcome = idle_timeout();
  } else if (stopped.error().kind() == AcpError::Kind::ProcessExited) {
    log::error(kDeliveryTarget, "agent " + std::to_string(agent.index) + " exited during cancel_with_cleanup");
    agent.session_state.invalidate_all();
    end.outcome = of_kind(PromptOutcome::Kind::Exited);
  } else {
    log::error(kDeliveryTarget, "cancel_with_cleanup error: " + log::peer_text(stopped.error().message()) + ": invalidating session");
    // After an unclear cancel the state of this session is unknown, so it is dropped, yet the turn
    // is still reported as an idle timeout, with the stop code left at its kStopError default.
    agent.session_state.invalidate(source);
    end.outcome = idle_timeout();
  }
  co_return end;
}

rt::Task<PromptEnd> after_prompt(OwnedAgent& agent, const PromptContext& context, const PromptSource& source,
                                 const std::string& session_id, acp::Result<StopReason> answer,
                                 std::optional<queue::FlushBatch> batch, const DeliveryRecord& record) {
  PromptEnd end;
  if (answer) {
    log_stop_reason(source, *answer);
    // Success is recorded before the rotation check, so that an invalidation acts last, on state
    // that already includes this turn. The batch is not put into the result, which keeps answered
    // events from being handed back.
    record_success(agent, source, record);
    rotate_if_due(agent, context, source, *answer);
    end.stop_code = metric_stop_code(*answer);
    end.outcome = completed(*answer);
    co_return end;
  }
  const AcpError& e = answer.error();
  switch (e.kind()) {
    case AcpError::Kind::ProcessExited:
      log::error(kDeliveryTarget, "agent " + std::to_string(agent.index) + " exited during prompt");
      agent.session_state.invalidate_all();
      end.outcome = of_kind(PromptOutcome::Kind::Exited);
      break;
    // The idle path builds its own PromptEnd, because a clean cancel needs kStopCancelled rather
    // than the shared kStopError below.
    case AcpError::Kind::IdleTimeout: co_return co_await after_idle_timeout(agent, context, source, session_id, std::move(batch));
    case AcpError::Kind::HardTimeout: {
      end.outcome = hard_timeout(e.duration());
      const bool recently_active = end.outcome.recently_active;
      log::error(kDeliveryTarget, "hard timeout (" + whole_seconds(context.max_turn_duration) + "s cap, silence " +
                              platform::time::format_duration(e.duration()) +
                              ", recently_active=" + (recently_active ? "true" : "false") +
                              "): agent process is unrecoverable, invalidating all sessions");
      agent.session_state.invalidate_all();
      break;
    }
    default:
      log::error(kDeliveryTarget, "session_prompt error: " + log::peer_text(e.message()));
      // An AgentReported error keeps the source's session; the remaining kinds that land here drop
      // it, and the sessions of other sources stay either way.
      if (e.kind() != AcpError::Kind::AgentReported) agent.session_state.invalidate(source);
      end.outcome = failed(e);
      break;
  }
  end.stop_code = kStopError;
  end.batch = std::move(batch);
  co_return end;
}

rt::Task<PromptEnd> after_signal(OwnedAgent& agent, const PromptContext& context, const PromptSource& source,
                                 const std::string& session_id, ControlSignal signal,
                                 std::optional<queue::FlushBatch> batch, const DeliveryRecord& record) {
  // A model switch is the channel's: the main loop keeps it for the
  // channel's next session, whichever agent serves it.
  PromptEnd end;
  // EndTurn stands for a prompt that was no longer in flight when the signal was handled, since no
  // stop reason was read for it.
  StopReason reason = StopReason::EndTurn;
  if (agent.client.in_flight_prompt()) {
    agent.client.clear_hard_deadline();
    const auto deadline = agent.client.clock().now() + kCancelDrainGrace;
    auto stopped = co_await agent.client.cancel_with_cleanup_until(session_id, deadline);
    // With the turn's own deadline lifted above, a HardTimeout here stands for the grace running
    // out, so it becomes a cancel timeout of 5 s before it is classified.
    if (!stopped && stopped.error().kind() == AcpError::Kind::HardTimeout)
      stopped = std::unexpected(AcpError::cancel_timeout(kCancelDrainGrace));
    if (!stopped) {
      auto failure = classify_control_cancel_failure(context.dedup_mode, stopped.error(), signal, std::move(batch));
      if (failure.agent_exited) {
        agent.session_state.invalidate_all();
      } else {
        agent.session_state.invalidate(source);
      }
      end.batch = std::move(failure.batch);
      end.outcome = std::move(failure.outcome);
      end.stop_code = kStopError;
      co_return end;
    }
    // A confirmed cancel drops the session whatever the signal kind, and the requeue rule decides
    // what goes back of the batch.
    if (*stopped == StopReason::Cancelled) {
      log_stop_reason(source, *stopped);
      agent.session_state.invalidate(source);
      end.batch = requeue_cancelled_batch(context.dedup_mode, ending_signal(signal), std::move(batch));
      end.stop_code = kStopCancelled;
      end.outcome = of_kind(PromptOutcome::Kind::Cancelled);
      co_return end;
    }
    // Any other answer means the turn had ended on its own before the cancel
    // reached the agent: its batch was answered, so the turn counts as one
    // that completed first (handing the batch back would prompt every event
    // of it twice).
    reason = *stopped;
  }
  if (signal.kind == ControlSignal::Kind::SwitchModel || signal.kind == ControlSignal::Kind::Rotate) {
    log::debug(kDeliveryTarget, "rotate/switch signal arrived but turn already completed: invalidating session");
  } else {
    log::debug(kDeliveryTarget, "control signal arrived but turn already completed: treating as success");
  }
  log_stop_reason(source, reason);
  // Heartbeat turns are left out here, unlike in after_prompt, and the turn counter is not
  // advanced for either kind of source.
  if (std::holds_alternative<SessionScope>(source)) record_success(agent, source, record);
  apply_completed_before_control_signal(agent.session_state, source, signal);
  end.stop_code = metric_stop_code(reason);
  end.outcome = completed(reason);
  co_return end;
}

}  // namespace

rt::Task<PromptEnd> deliver_prompt(OwnedAgent& agent, const PromptContext& context, const PromptSource& source,
                                   std::string session_id, std::vector<std::string> blocks,
                                   std::optional<rt::OneshotReceiver<ControlSignal>> control,
                                   std::optional<queue::FlushBatch> batch, DeliveryRecord record) {
  auto prompt = rt::spawn(co_await rt::asio::this_coro::executor,
                          agent.client.session_prompt_blocks_with_idle_timeout(session_id, std::move(blocks),
                                                                               context.idle_timeout,
                                                                               context.max_turn_duration));
  // The prompt task works on the agent's client: it must end before this
  // frame does, also when the turn itself is aborted while waiting here.
  std::optional<ControlSignal> signal;
  std::optional<ControlSignal> late;  // came at the moment the prompt was answered
  std::optional<std::expected<acp::Result<StopReason>, rt::JoinError>> joined;
  std::exception_ptr stopped;
  try {
    if (control) {
      // A signal that is already waiting must cancel a prompt that went out,
      // not stand in for one that never started.
      while (!prompt.is_finished() && !agent.client.in_flight_prompt())
        co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::asio::use_awaitable);
      // The prompt is listed first, so if both are ready the answer wins and the signal is picked
      // up as late below.
      const std::size_t which = co_await rt::select_biased(rt::ready_source(prompt), rt::ready_source(*control));
      if (which != 0) {
        auto received = control->try_recv();
        if (received) {
          signal = std::move(*received);
        } else {
          signal = ControlSignal{};  // closed without a signal: a cancel
        }
      } else {
        // The prompt has its answer: the turn takes no signal from now on,
        // so the main loop knows one sent later reaches nothing.
        if (auto received = control->try_recv()) late = std::move(*received);
        control.reset();
      }
    }
    // Without a signal the task's result is collected here, so past the abort block either signal
    // or joined holds a value.
    if (!signal) joined = co_await prompt.join();
  } catch (...) {
    stopped = std::current_exception();
  }
  if (stopped || signal) {
    // A cancelled coroutine would throw again at its next await, so the cancellation state is
    // reset first; otherwise the abort below could not be awaited and the prompt task might
    // outlive the client it uses.
    if (stopped) co_await rt::asio::this_coro::reset_cancellation_state();
    co_await prompt.abort();
    if (stopped) std::rethrow_exception(stopped);
  }
  PromptEnd end;
  if (signal) {
    end = co_await after_signal(agent, context, source, session_id, std::move(*signal), std::move(batch), record);
  } else {
    // The outer expected tells whether the task ran to its end, the inner one whether the prompt
    // succeeded; only the inner one is an ordinary outcome.
    if (!*joined) throw std::runtime_error("prompt task failed: " + joined->error().message());
    end = co_await after_prompt(agent, context, source, session_id, std::move(**joined), std::move(batch), record);
    // A late signal is acted on only after a completed turn and only for Rotate and SwitchModel;
    // other late kinds are dropped, as the turn they meant to stop is over.
    if (late && end.outcome.kind == PromptOutcome::Kind::Completed &&
        (late->kind == ControlSignal::Kind::Rotate || late->kind == ControlSignal::Kind::SwitchModel)) {
      if (late->kind == ControlSignal::Kind::SwitchModel) {
        agent.desired_model = late->model_id;
        agent.model_overridden = true;
        agent.switch_request_id = late->request_id;
        agent.report_session_config = true;
      }
      log::debug(kDeliveryTarget, "rotate/switch signal arrived but turn already completed: invalidating session");
      apply_completed_before_control_signal(agent.session_state, source, *late);
    }
  }
  // Usage is taken last, after any cancel and drain, and for failed and cancelled turns as well as
  // completed ones.
  end.usage = agent.client.take_turn_usage();
  co_return end;
}

void send_prompt_result(rt::Sender<PromptResult>& results, const std::string& turn_id, OwnedAgent agent,
                        PromptSource source, PromptOutcome outcome, std::optional<queue::FlushBatch> batch) {
  // Must come before the move on the next line, while the agent is still here.
  agent.client.remove_steer_rx();
  PromptResult result{std::move(agent), std::string(turn_id), std::move(batch), std::move(source), std::move(outcome)};
  (void)results.try_send(std::move(result));
}

rt::Task<void> finish_turn(rt::Sender<PromptResult>& results, const PromptContext& context, std::string turn_id,
                           OwnedAgent agent, PromptSource source, PromptEnd end) {
  std::optional<platform::uuid::Uuid> channel;
  // A heartbeat has no channel, so the metric is published with an empty one. The scope is read
  // now because source is moved away below.
  if (const auto* scope = std::get_if<SessionScope>(&source)) channel = scope->channel_id();
  co_await publish_agent_turn_metric(std::move(end.usage), context, turn_id, channel, end.stop_code);
  send_prompt_result(results, turn_id, std::move(agent), std::move(source), std::move(end.outcome),
                     std::move(end.batch));
}

}  // namespace tw_harness::pool
