// The turn read loop (idle and hard deadlines, steering), the prompt exchange
// and cancellation with clean-up.
#include "tw_harness/acp/client_state.hpp"

#include "platform/time.hpp"

namespace tw_harness::acp {

namespace rt = platform::rt;
namespace log = platform::log;
using pool::SteerAck;
using pool::SteerError;
using pool::SteerRequest;

namespace {

// Answers at most once: the sender is reset after use, and an empty one is skipped. A failed send
// is ignored, as it leaves nothing more to do for that requester.
void acknowledge(std::optional<rt::OneshotSender<SteerAck>>& ack, SteerAck value) {
  if (ack) (void)ack->send(std::move(value));
  ack.reset();
}

// Closing comes first so that no new request can enter while the queue is emptied. Each received
// request is destroyed at once, and its acknowledgement sender with it.
void drain_steers(rt::Receiver<SteerRequest>& rx) {
  rx.close();
  while (rx.try_recv()) {
  }
}

// Owns the steer receiver for the length of one loop: requests still queued
// when the loop ends are discarded, so their senders see closed channels.
struct SteerSource {
  std::optional<rt::Receiver<SteerRequest>> rx;
  bool closed = false;
  // This also runs when the coroutine is destroyed while suspended, so a turn abandoned in the
  // middle of a wait still drains its queue.
  ~SteerSource() {
    if (rx) drain_steers(*rx);
  }
};

// Compact dump that substitutes invalid UTF-8 instead of throwing, since the text comes from the
// agent and ends up in errors and logs.
std::string turn_compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Clamps at zero: `now` = 12 s and `then` = 10 s give 2 s, while the reverse gives 0 rather than a
// negative duration.
Duration since(TimePoint now, TimePoint then) {
  return now > then ? std::chrono::duration_cast<Duration>(now - then) : Duration(0);
}

}  // namespace

void ClientInternals::discard_queued_steers(AcpClient::State& st) {
  if (st.steer_rx) drain_steers(*st.steer_rx);
  st.steer_rx.reset();
}

// Reads agent output until the response with `id` arrives, serving steers and agent requests on
// the way. Any message renews the idle deadline, while the hard deadline moves only through an
// accepted steer, by `hard_window` from that moment. Both the prompt and the clean-up after a
// cancel use this loop.
rt::Task<Result<json>> AcpClient::read_until_response_with_idle_timeout(std::uint64_t id, std::string session_id,
                                                                        Duration idle_timeout,
                                                                        TimePoint hard_deadline,
                                                                        Duration hard_window) {
  State& st = *st_;
  rt::Clock& clock = *st.clock;
  TimePoint idle_deadline = clock.now() + idle_timeout;
  TimePoint last_activity = clock.now();
  SteerSource steer;
  steer.rx = std::move(st.steer_rx);
  // A moved-from optional still counts as engaged, so it has to be reset explicitly. From here the
  // loop owns the receiver, and the state holds none.
  st.steer_rx.reset();
  // The pending steer stays in the state rather than in this frame. If the loop is abandoned, the
  // clean-up read can still match its answer.
  std::optional<PendingSteer>& pending = st.pending_steer;

  auto activity = [&] {
    idle_deadline = clock.now() + idle_timeout;
    last_activity = clock.now();
  };
  // Called on the exits of this loop, so a requester whose steer got no answer hears that the
  // prompt completed instead of waiting on.
  auto release_pending = [&] {
    if (pending) acknowledge(pending->ack, SteerAck::prompt_completed_neutral());
    pending.reset();
  };

  for (;;) {
    // Loop head: a tie between the deadlines counts as the hard deadline, and
    // the check comes before any read so output cannot postpone it.
    const bool idle_first = idle_deadline < hard_deadline;
    // With both deadlines at t = 60 s, `idle_first` is false and the turn ends with the hard
    // timeout.
    const TimePoint deadline = idle_first ? idle_deadline : hard_deadline;
    if (clock.now() >= deadline) {
      release_pending();
      // The turn ends here: what its streams held back goes out.
      ClientInternals::release_streams(st);
      if (idle_first) {
        log::warn(kLogTarget, "idle timeout (" + platform::time::format_duration(idle_timeout) +
                                  "): no agent activity");
        co_return std::unexpected(AcpError::idle_timeout(idle_timeout));
      }
      // The silence tells whether the agent was still talking when time ran out: last activity at
      // 595 s and a check at 600 s give 5 s.
      const Duration silence = since(clock.now(), last_activity);
      log::warn(kLogTarget, "hard turn timeout exceeded (silence " + platform::time::format_duration(silence) + ")");
      co_return std::unexpected(AcpError::hard_timeout(silence));
    }

    if (!st.stream_end) {
      // One steer at a time: while an answer is outstanding, further requests stay queued. A
      // closed receiver is left out as well, because selecting on it again would yield nothing but
      // the closed state.
      const bool steer_enabled = !pending && steer.rx && !steer.closed;
      rt::Source steer_source = steer_enabled ? rt::ready_source(*steer.rx) : rt::never_source();
      steer_source.enabled = steer_enabled;
      // The order sets the priority: agent lines first, then steers, then the deadline. Constant
      // output could starve the deadline source, which is why the loop head compares the clock
      // itself.
      const std::size_t which = co_await rt::select_biased(rt::ready_source(st.lines), std::move(steer_source),
                                                           rt::deadline_source(clock, deadline));
      // Nothing is returned here; the loop head decides which deadline has passed.
      if (which == 2) continue;
      if (which == 1) {
        auto request = steer.rx->try_recv();
        if (!request) {
          if (request.error() == rt::TryRecvError::Closed) steer.closed = true;
          continue;
        }
        // A steer: choose the transport, write it, and keep reading.
        std::optional<rt::OneshotSender<SteerAck>> ack = std::move(request->ack);
        SteerTransport transport;
        json params;
        // An active Goose run id takes precedence over advertised session steering. With neither,
        // nothing is written: the requester gets an error and the turn goes on reading.
        if (st.active_run_id) {
          transport = SteerTransport::Goose;
          params = build_goose_steer_params(session_id, *st.active_run_id, request->texts);
        } else if (st.steering_supported) {
          transport = SteerTransport::SessionSteering;
          params = build_acp_steer_params(session_id, request->texts);
        } else {
          log::warn(kLogTarget,
                    "steer: no active_run_id and agent did not advertise _session/steering: falling back to "
                    "cancel+merge");
          acknowledge(ack, SteerAck::err(SteerError::expected_run_id_missing()));
          continue;
        }
        const std::string method(transport == SteerTransport::Goose ? kGooseSteerMethod : kSessionSteeringMethod);
        // Steers draw ids from the same counter as prompts, so the two answers can be told apart
        // when they arrive in any order.
        const std::uint64_t steer_id = st.next_id++;
        json message = platform::jsonrpc::request(steer_id, method, std::move(params));
        ClientInternals::log_request(message);
        // Pending from before the write: a turn abandoned while the line goes
        // out leaves the answer to the clean-up read.
        pending = PendingSteer{steer_id, transport, std::move(ack)};
        auto written = co_await write_ndjson(message);
        if (!written) {
          const std::string text = written.error().message();
          log::warn(kLogTarget, "steer write failed (" + method + "): " + text + ": releasing withheld event");
          // The sender is moved out before the reset, which would otherwise destroy it unanswered.
          // A failed steer write does not end the turn; the loop goes on reading.
          std::optional<rt::OneshotSender<SteerAck>> failed = std::move(pending->ack);
          pending.reset();
          acknowledge(failed, SteerAck::err(SteerError::transport(text)));
          continue;
        }
        continue;
      }
    }
    // which == 0 (or the stream already ended): one stdout item.
    LineItem item = st.stream_end ? *st.stream_end : LineItem(std::optional<std::string>());
    // Once the stream has ended, its stored end item is used again on each pass instead of waiting
    // for lines that won't come.
    if (!st.stream_end) {
      auto got = st.lines.try_recv();
      item = ClientInternals::finish_item(st, got ? std::optional<LineItem>(std::move(*got)) : std::nullopt);
    }
    // A parse failure ends the turn, so the steer's requester is answered and held text goes out
    // before the error is returned.
    auto parsed = ClientInternals::parse_line(*this, std::move(item));
    if (!parsed) {
      release_pending();
      ClientInternals::release_streams(st);
      co_return std::unexpected(parsed.error());
    }
    // A line that yields no message is skipped before `activity()`, so it does not move the idle
    // deadline.
    if (!*parsed) continue;
    const json& message = **parsed;
    // Comes before the shape checks: even a JSON value that isn't an object counts as a sign of
    // life.
    activity();
    if (!message.is_object()) continue;
    const bool has_method = message.contains("method");
    // An id without a method marks a response. A message with both is a request from the agent and
    // goes to the handler further down.
    if (message.contains("id") && !has_method) {
      if (pending && ClientInternals::has_id(message, pending->id)) {
        // The answer to the pending steer.
        PendingSteer done = std::move(*pending);
        // Cleared before the answer is judged, so that each path below lets the next queued steer
        // through; `done` keeps the acknowledgement.
        pending.reset();
        if (auto e = message.find("error"); e != message.end()) {
          std::int64_t code = -1;
          if (auto c = e->find("code"); e->is_object() && c != e->end() && c->is_number_integer()) {
            // An unsigned code above the int64 maximum, such as 9223372036854775808, would turn
            // negative in the conversion. It is left at -1, as is a missing or non-integer code.
            if (!c->is_number_unsigned() ||
                c->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              code = c->get<std::int64_t>();
            }
          }
          acknowledge(done.ack, SteerAck::err(SteerError::agent_error(code, turn_compact(*e))));
          continue;
        }
        bool renew = true;
        // For Goose, an answer without an error is enough. Session steering must also report an
        // outcome: "injected" succeeds and renews the deadline, "startedNewTurn" succeeds without
        // renewing, and anything else is rejected.
        if (done.transport == SteerTransport::SessionSteering) {
          // The path is tested with `contains` first because `at` throws when it is missing.
          const json::json_pointer pointer("/result/outcome");
          const json* outcome = message.contains(pointer) ? &message.at(pointer) : nullptr;
          if (outcome && outcome->is_string() && outcome->get_ref<const std::string&>() == "startedNewTurn") {
            log::info(kLogTarget, "steer accepted as startedNewTurn: awaited turn had ended: hard deadline not renewed");
            renew = false;
          } else if (!outcome || !outcome->is_string() || outcome->get_ref<const std::string&>() != "injected") {
            const std::string text = !outcome ? "<absent>" : outcome->is_string() ? outcome->get<std::string>() : turn_compact(*outcome);
            log::warn(kLogTarget, "steer rejected: _session/steering returned unrecognized outcome " + log::peer_text(text) +
                                      " — releasing withheld event for cancel+merge");
            acknowledge(done.ack, SteerAck::err(SteerError::outcome_rejected(text)));
            continue;
          }
        }
        if (renew) {
          const TimePoint renewed = clock.now() + hard_window;
          // A renewal can only lengthen the turn. With a 600 s window and a deadline at 600 s, a
          // steer accepted at 200 s moves it to 800 s. The copy in the state must follow, since
          // `cancel_with_cleanup` takes its deadline from there.
          if (renewed > hard_deadline) {
            hard_deadline = renewed;
            st.current_hard_deadline = renewed;
            log::info(kLogTarget, "steer success: renewed hard deadline (" +
                                      platform::time::format_duration(hard_window) + " from now)");
          }
        }
        acknowledge(done.ack, SteerAck::success(session_id));
        continue;
      }
      // The awaited answer ends the loop even with a steer outstanding; that steer is acknowledged
      // neutrally, as its own answer will no longer be read here.
      if (ClientInternals::has_id(message, id)) {
        release_pending();
        co_return ClientInternals::response_result(message);
      }
      // Responses with other ids are ignored, though they have already renewed the idle deadline.
      continue;
    }
    if (has_method && message["method"].is_string()) {
      auto handled = co_await ClientInternals::handle_agent_message(*this, message);
      if (!handled) {
        release_pending();
        ClientInternals::release_streams(st);
        co_return std::unexpected(handled.error());
      }
      // The second `activity()` counts from after the handler, which may itself have taken time,
      // so that time is not charged to the agent's idle allowance.
      if (*handled) {
        activity();
        log::debug(kLogTarget, "idle clock reset: tool call started");
      }
    }
  }
}

// ---------------------------------------------------------------- prompt

rt::Task<Result<StopReason>> AcpClient::session_prompt_blocks_with_idle_timeout(std::string session_id,
                                                                                std::vector<std::string> texts,
                                                                                Duration idle_timeout,
                                                                                Duration hard_timeout) {
  State& st = *st_;
  json params = build_prompt_params(session_id, texts);
  // Fixed before the write, so time spent sending the prompt counts against the hard limit. The
  // idle clock starts later, when the read loop is entered.
  const TimePoint hard_deadline = st.clock->now() + hard_timeout;
  st.current_hard_deadline = hard_deadline;
  // Both trackers open the turn before the request goes out, so usage reported while it runs falls
  // inside it.
  st.usage->goose.begin_turn(session_id);
  st.usage->standard.begin_turn(session_id);
  const std::uint64_t id = st.next_id++;
  // Set before the write: if the turn is abandoned while the line goes out, the cancel path still
  // finds the id it needs.
  st.in_flight_prompt = id;
  json request = platform::jsonrpc::request(id, "session/prompt", std::move(params));
  ClientInternals::log_request(request);
  auto written = co_await write_ndjson(request);
  if (!written) {
    st.in_flight_prompt.reset();
    st.current_hard_deadline.reset();
    co_return std::unexpected(written.error());
  }
  auto answer =
      co_await read_until_response_with_idle_timeout(id, session_id, idle_timeout, hard_deadline, hard_timeout);
  if (!answer) {
    const auto kind = answer.error().kind();
    // After a timeout the prompt is still running at the agent, so its id and hard deadline are
    // kept for `cancel_with_cleanup`. Other errors leave nothing to wait for, and both are
    // cleared.
    if (kind != AcpError::Kind::IdleTimeout && kind != AcpError::Kind::HardTimeout) {
      st.in_flight_prompt.reset();
      st.current_hard_deadline.reset();
    }
    co_return std::unexpected(answer.error());
  }
  st.in_flight_prompt.reset();
  st.current_hard_deadline.reset();
  co_return parse_prompt_response(session_id, *answer);
}

// Turns the result of session/prompt into a stop reason. A missing, non-string or unknown reason
// is a protocol error and returns before usage is looked at.
Result<StopReason> AcpClient::parse_prompt_response(const std::string& session_id, const json& result) {
  State& st = *st_;
  auto reason_member = result.is_object() ? result.find("stopReason") : result.end();
  if (!result.is_object() || reason_member == result.end() || !reason_member->is_string()) {
    return std::unexpected(AcpError::protocol("session/prompt response missing stopReason"));
  }
  const std::string& text = reason_member->get_ref<const std::string&>();
  auto reason = stop_reason_from_str(text);
  if (!reason) return std::unexpected(AcpError::protocol("unknown stopReason: " + json(text).dump()));
  if (st.adapter_kind) {
    auto usage_member = result.find("usage");
    // A missing usage member is passed on as null, so the parser decides about both cases. A parse
    // failure is logged only when the member was present, and it does not fail the prompt.
    json usage_value = usage_member == result.end() ? json(nullptr) : *usage_member;
    auto usage = usage::PromptResponseUsage::from_json(usage_value);
    if (usage) {
      st.usage->standard.record_prompt_usage(session_id, *usage, *st.adapter_kind);
    } else if (usage_member != result.end()) {
      log::debug("acp::usage", "session/prompt response contained malformed standard usage");
    }
  }
  return *reason;
}

// ---------------------------------------------------------------- cancel

rt::Task<Result<StopReason>> AcpClient::cancel_with_cleanup(std::string session_id) {
  State& st = *st_;
  std::optional<TimePoint> hard = st.current_hard_deadline;
  // Taken out of the state, so this deadline serves a single cancellation.
  st.current_hard_deadline.reset();
  const TimePoint fallback = st.clock->now() + st.limits.cancel_grace;
  const std::string grace = platform::time::format_duration(st.limits.cancel_grace);
  // The later of the two deadlines applies. With a grace of 10 s at t = 100 s, a hard deadline at
  // 300 s is kept, while one at 104 s gives way to 110 s. The agent thus gets at least the grace
  // period to wind up.
  TimePoint deadline = fallback;
  if (!hard) {
    log::warn(kLogTarget, "cancel_with_cleanup called without current_hard_deadline: using " + grace + " fallback");
  } else if (*hard > fallback) {
    deadline = *hard;
  } else {
    log::debug(kLogTarget, "original hard deadline expired or near-expired: using " + grace + " cleanup grace");
  }
  co_return co_await cancel_with_cleanup_until(std::move(session_id), deadline);
}

rt::Task<Result<StopReason>> AcpClient::cancel_with_cleanup_until(std::string session_id, TimePoint deadline) {
  State& st = *st_;
  std::optional<std::uint64_t> prompt = st.in_flight_prompt;
  // Cleared at once, so a second cancellation of the same prompt gets the protocol error below
  // instead of waiting for an answer already consumed.
  st.in_flight_prompt.reset();
  if (!prompt) co_return std::unexpected(AcpError::protocol("cancel_with_cleanup called with no in-flight prompt"));
  // No steer goes out once the turn is being cancelled: one still queued
  // (the turn was abandoned before its read loop took the receiver) goes
  // back to its sender for the merged prompt. A steer already written keeps
  // its place: the clean-up read below still takes its answer.
  ClientInternals::discard_queued_steers(st);
  if (st.pending_permission_id) {
    // An open permission request is answered before session/cancel goes out, so the agent is not
    // left waiting on it. If an answer was already sent, a second one for the same id is skipped
    // and only the bookkeeping is cleared.
    if (!st.permission_answered) {
      auto written = co_await write_ndjson(permission_response_cancelled(*st.pending_permission_id));
      if (!written) co_return std::unexpected(written.error());
      log::debug("acp::cancel", "responded cancelled to pending permission id=" + log::peer_text(st.pending_permission_id->dump()));
    }
    st.pending_permission_id.reset();
    st.permission_answered = false;
  }
  std::string method = "session/cancel";
  json params = {{"sessionId", session_id}};
  auto sent = co_await send_notification(std::move(method), std::move(params));
  if (!sent) co_return std::unexpected(sent.error());
  log::info("acp::cancel", "sent session/cancel for " + session_id);
  const TimePoint now = st.clock->now();
  // The time left until the deadline serves as the window for a steer answer that still arrives
  // during clean-up; it is zero if the deadline has passed.
  const Duration window = since(deadline, now);
  // The idle limit here is the cancel grace, not the turn's own. With a grace of 10 s and a
  // deadline 200 s away, an agent that falls silent is given up after 10 s, while one still
  // sending messages may use the full 200 s.
  auto answer = co_await read_until_response_with_idle_timeout(*prompt, session_id, st.limits.cancel_grace, deadline,
                                                               window);
  if (!answer) co_return std::unexpected(answer.error());
  // Parsed like a normal answer, so usage reported for a cancelled turn is recorded too. The stop
  // reason is the agent's own and need not be Cancelled.
  co_return parse_prompt_response(session_id, *answer);
}

}  // namespace tw_harness::acp
