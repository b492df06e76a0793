/*
 * Carries an accepted event into its scope's queue and decides what it means for a turn already
 * running there. The push comes first, since marking and steering both act on its queued result. A
 * native steer sends the event's text to the running turn while the queue withholds the event; the
 * answer later arrives at apply_steer_ack, which drops the event or releases it. When the steer
 * cannot be sent, or the answer shows that it cannot work, a Steer control signal to the turn
 * takes its place.
 */
#include "tw_harness/control/admission.hpp"

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tw_harness/config/queue.hpp"
#include "tw_harness/prompt/prompt_framing.hpp"
#include "tw_harness/prompt/prompt_text.hpp"

namespace tw_harness {

namespace {

namespace rt = platform::rt;
constexpr std::string_view kLogTarget = "tw_harness";


// A Rust-style debug string literal.
std::string debug_quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string steer_error_debug(const pool::SteerError& e) {
  using Kind = pool::SteerError::Kind;
  switch (e.kind) {
    case Kind::AgentError:
      return "AgentError { code: " + std::to_string(e.code) + ", message: " + debug_quoted(e.text) + " }";
    case Kind::Transport: return "Transport(" + debug_quoted(e.text) + ")";
    case Kind::ExpectedRunIdMissing: return "ExpectedRunIdMissing";
    case Kind::OutcomeRejected: return "OutcomeRejected { outcome: " + debug_quoted(e.text) + " }";
    case Kind::PromptCompleted: return "PromptCompleted";
  }
  return "PromptCompleted";
}

// The fallback for a native steer that was not accepted or failed. The signal's result is
// discarded, so callers do not learn whether a turn took it.
void signal_steer(pool::AgentPool& pool, const scope::SessionScope& scope) {
  pool::ControlSignal signal;
  signal.kind = pool::ControlSignal::Kind::Steer;
  (void)pool::signal_in_flight_task_for_scope(pool, scope, std::move(signal));
}

}  // namespace

QueuedNormalListenerEvent NormalListenerIngress::push(scope::SessionScope scope, queue::EventQueue& queue,
                                                      rt::Clock& clock) && {
  // This record is built before the queue item because the item moves the event, tag and reply
  // thread out of the ingress; reversed, the later steps would see emptied fields. Only the author
  // is moved here, as the queue item does not carry it.
  QueuedNormalListenerEvent out{.author = std::move(author),
                                .event_id = platform::utf8::to_ascii_lower(event.event.id),
                                .event = event.event,
                                .prompt_tag = prompt_tag,
                                .scope = scope,
                                .queued = false,
                                .reply_thread = reply_thread};
  queue::QueuedEvent item{std::move(event.event), std::move(prompt_tag), std::move(scope), clock.now(),
                          event.channel_id, std::move(reply_thread)};
  out.queued = queue.push(std::move(item));
  return out;
}

// An event the queue refused gets no mark, since it reaches no batch whose turn would clear the
// mark again.
void QueuedNormalListenerEvent::mark_seen(pool::SeenMarks& marks) const {
  if (queued) marks.add(event_id);
}

void QueuedNormalListenerEvent::steer_or_interrupt(const rt::asio::any_io_executor& executor,
                                                   config::MultipleEventHandling mode,
                                                   const std::optional<std::string>& owner, pool::AgentPool& pool,
                                                   queue::EventQueue& queue,
                                                   const rt::Sender<pool::SteerAckEvent>& acks) && {
  using Mode = config::MultipleEventHandling;
  // An event the queue refused must not reach the turn by this way either, and with no turn in
  // flight there is nothing to steer or interrupt.
  if (!queued || !queue.is_in_flight(scope)) return;
  // A mention of another thread than the running turn's is not that turn's
  // to take in: it waits for a batch of its own thread.
  if (queue.in_flight_thread(scope) != reply_thread) return;
  pool::ControlSignal interrupt;
  interrupt.kind = pool::ControlSignal::Kind::Interrupt;
  switch (mode) {
    // The event is already in the queue, so leaving it there is all this mode needs.
    case Mode::Queue:
      return;
    case Mode::Interrupt:
      (void)pool::signal_in_flight_task_for_scope(pool, scope, std::move(interrupt));
      pool::note_merging_event(pool, scope, event_id);
      return;
    case Mode::OwnerInterrupt:
      // With no owner set, or with another author, the event just stays queued as in Queue mode.
      // The comparison is exact, so both keys must use the same letter case.
      if (owner && *owner == author) {
        (void)pool::signal_in_flight_task_for_scope(pool, scope, std::move(interrupt));
        pool::note_merging_event(pool, scope, event_id);
      }
      return;
    case Mode::Steer:
      // Steered into the turn or merged with its batch: part of its work.
      pool::note_merging_event(pool, scope, event_id);
      break;
  }
  const platform::uuid::Uuid channel = scope.channel_id();
  // The sending half travels with the request to the turn; the receiving half goes to the waiter
  // started at the end of this method.
  auto [ack_tx, ack_rx] = rt::oneshot<pool::SteerAck>();
  pool::SteerRequest request{{native_steer_text(channel, event, prompt_tag)}, std::move(ack_tx)};
  const pool::SendSteerResult sent = pool.send_steer(scope, std::move(request));
  // On this path the event has not been withheld, so it is still in the queue for the merged
  // prompt that follows the signal. The error value is built just for the log line.
  if (sent.kind != pool::SendSteerResult::Kind::Sent) {
    const pool::SteerError error = sent.kind == pool::SendSteerResult::Kind::NoInFlightTurn
                                       ? pool::SteerError::prompt_completed()
                                       : pool::SteerError::transport(sent.failure);
    platform::log::info(kLogTarget, "non-cancelling steer not accepted: falling back to cancel+merge",
                        {{"channel", channel.to_string()}, {"error", steer_error_debug(error)}});
    signal_steer(pool, scope);
    return;
  }
  // Withholding waits until the send is accepted, so a failed send leaves nothing to release, and
  // it precedes the waiter, so the mark is in place before an answer is awaited. If the event
  // cannot be marked, the waiter still starts and the answer is applied as usual.
  if (!queue.mark_native_steer_pending(scope, event_id)) {
    platform::log::warn(kLogTarget,
                        "native steer accepted by read loop but event was not in queue to withhold : possible "
                        "duplicate delivery if steer succeeds",
                        {{"channel", channel.to_string()}, {"event_id", event_id}});
  }
  rt::asio::co_spawn(executor, pool::try_native_steer(event_id, scope, channel, std::move(ack_rx), acks),
                     rt::asio::detached);
}

// Complements SessionScope::derive: under the channel policy the scope drops the thread root, so
// it is kept here to separate threads within one session. Under the thread policy the scope
// already holds the root. Lower-casing lets the steer check compare roots directly.
std::optional<std::string> reply_thread_of(config::SessionPolicy policy, bool is_dm, const nostr::Event& event) {
  if (is_dm || policy != config::SessionPolicy::Channel) return std::nullopt;
  auto tags = queue::parse_thread_tags(event);
  if (!tags.root) return std::nullopt;
  return platform::utf8::to_ascii_lower(*tags.root);
}

std::string native_steer_text(const platform::uuid::Uuid& channel, const nostr::Event& event,
                              std::string_view prompt_tag) {
  namespace pf = prompt_framing;
  return pf::semantic_section(kSteerSectionTag, "") + "\n\n" +
         pf::semantic_section_with_attributes("tw-event", {{"type", std::string(prompt_tag)}},
                                              queue::format_event_block(channel, std::nullopt, event, nullptr)) +
         "\n\n" + std::string(kSteerNote);
}

// Each outcome sets exactly one of release and drop, so a withheld event is neither stuck nor
// settled twice. The fallback signal is set only together with release, because the merged prompt
// needs the event back in the queue.
SteerAckFlags steer_ack_flags(const std::optional<pool::SteerAck>& ack) {
  using Kind = pool::SteerAck::Kind;
  if (!ack) return {.release_withheld = true};
  switch (ack->kind) {
    case Kind::Success: return {.drop_withheld = true};
    case Kind::PromptCompletedNeutral: return {.release_withheld = true};
    case Kind::Err:
      // An agent error with code -32601 releases the event and signals the turn; one with code
      // -32000 only releases it, leaving the turn to run on undisturbed.
      if (ack->error.kind == pool::SteerError::Kind::AgentError)
        return {.release_withheld = true, .signal_fallback = ack->error.code == -32601};
      return {.release_withheld = true, .signal_fallback = true};
  }
  return {.release_withheld = true};
}

std::string steer_ack_debug(const std::optional<pool::SteerAck>& ack) {
  if (!ack) return "dropped";
  switch (ack->kind) {
    case pool::SteerAck::Kind::Success: return "Success { session_id: " + debug_quoted(ack->session_id) + " }";
    case pool::SteerAck::Kind::PromptCompletedNeutral: return "PromptCompletedNeutral";
    case pool::SteerAck::Kind::Err: return "Err(" + steer_error_debug(ack->error) + ")";
  }
  return "dropped";
}

void apply_steer_ack(pool::SteerAckEvent ack, queue::EventQueue& queue, pool::AgentPool& pool,
                     std::uint64_t max_turn_duration, const rt::asio::any_io_executor& executor,
                     const pool::PromptContext& context, bool fall_back) {
  const SteerAckFlags flags = steer_ack_flags(ack.ack);
  auto yes_no = [](bool b) { return std::string(b ? "true" : "false"); };
  platform::log::info(kLogTarget, "non-cancelling steer ack received",
                      {{"channel", ack.channel.to_string()},
                       {"event_id", ack.event_id},
                       {"ack", steer_ack_debug(ack.ack)},
                       {"release_withheld", yes_no(flags.release_withheld)},
                       {"drop_withheld", yes_no(flags.drop_withheld)},
                       {"signal_fallback", yes_no(flags.signal_fallback)}});
  // Success means the running turn has more work, so its deadline is extended before the event is
  // settled below.
  if (ack.ack && ack.ack->kind == pool::SteerAck::Kind::Success) {
    queue.extend_in_flight_deadline(ack.scope, max_turn_duration);
    // A missing ledger is only logged: the turn has accepted the message, so the event is still
    // dropped rather than delivered again.
    if (!pool.record_successful_steer(ack.scope, ack.event_id, ack.ack->session_id)) {
      platform::log::warn(kLogTarget, "successful steer lost its in-flight delivery ledger",
                          {{"channel", ack.channel.to_string()}, {"event_id", ack.event_id}});
    }
    // The event never reaches a batch, so no turn clears its seen mark.
    rt::asio::co_spawn(executor,
                       pool::reaction_remove(pool::reaction_client(context), ack.event_id, std::string(pool::kSeenMark)),
                       rt::asio::detached);
  }
  if (flags.drop_withheld) queue.mark_steered(ack.scope, ack.event_id);
  // Release comes before the signal, so that the event is available again by the time the
  // cancelled turn's work is merged and prompted anew.
  if (flags.release_withheld) queue.release_native_steer(ack.scope, ack.event_id);
  // With fall_back false the event is still released; just the cancellation is left out.
  if (flags.signal_fallback && fall_back) signal_steer(pool, ack.scope);
}

}  // namespace tw_harness
