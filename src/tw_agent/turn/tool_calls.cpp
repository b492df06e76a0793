// Execution of one reply's tool calls: every call is announced first, in
// order; load_skill runs inline and refused names fail at once; MCP tool
// calls run as concurrent tasks, each after the client allowed it, bounded
// by a shared slot count and the tool timeout. A cancellation lets calls in
// flight finish for a few seconds before they are abandoned; every call ends
// with exactly one final notification and one result.
#include "platform/log.hpp"
#include "tw_agent/tools/load_skill.hpp"
#include "tw_agent/turn/prompt_run.hpp"

#include <fmt/format.h>

#include <map>

namespace tw_agent::agent {

namespace rt = platform::rt;
namespace log = platform::log;
using nlohmann::json;

namespace {

constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kTaskFailed = "internal error: tool task failed";

using Joined = std::pair<std::size_t, InvokeOutcome>;

InvokeOutcome failure(std::string text) { return InvokeOutcome{std::nullopt, std::move(text)}; }

// What a call task owns.
struct CallJob {
  // The job keeps its own copies of the ids, the call and the sender, and shares the broker, the
  // registry and the semaphore, so a task needs nothing from the stack of the method that spawned
  // it.
  explicit CallJob(wire::Sender sender) : tx(std::move(sender)) {}
  std::string session_id;
  ToolCall call;
  std::chrono::seconds tool_timeout{};
  std::shared_ptr<rt::Semaphore> slots;
  wire::Sender tx;
  std::shared_ptr<permission::PermissionBroker> broker;
  rt::WatchReceiver<bool> cancel;
  std::shared_ptr<mcp::McpRegistry> registry;
  // Position of the call in the reply. It travels back with the outcome, so tasks may finish in
  // any order and each result still lands in its own slot.
  std::size_t index = 0;
  // execute_parallel does not set this one, so the default total applies to each call; text_budget
  // comes from the configuration.
  std::size_t total_budget = kToolResultTotalBudget;
  std::size_t text_budget = 0;
  std::uint32_t protocol_version = 2;
  rt::Clock* clock = nullptr;
};

// The MCP call under the tool timeout.
rt::Task<InvokeOutcome> invoke_tool_inner(CallJob& job) {
  // The run may have been cancelled since the permission check, and a call not yet started is
  // better not started at all.
  if (job.cancel.borrow()) co_return failure(std::string(kCancelled));
  auto call = job.registry->call(job.call.name, job.call.id, job.call.arguments, job.total_budget, job.text_budget,
                                 job.cancel);
  // A timeout too large to represent means no deadline.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(rt::Clock::duration::max() / 2);
  // Two layers of failure: the outer error means the time ran out, the inner one is what the call
  // itself reported. Without a deadline only the inner one can occur.
  std::expected<std::expected<ToolResult, AgentError>, rt::Elapsed> answered;
  // Half the clock's range leaves room to add the timeout to the current time without overflow.
  // With 64-bit nanoseconds that half is about 146 years. The comparison is made in seconds, so a
  // huge timeout is never converted to the clock's finer unit.
  if (job.tool_timeout >= limit) {
    answered = co_await std::move(call);
  } else {
    answered = co_await rt::with_timeout(*job.clock, job.tool_timeout, std::move(call));
  }
  if (!answered) {
    // Cancellation is looked at before the timeout is blamed on the server: in a cancelled run the
    // server is left alone and the call ends as "cancelled".
    if (job.cancel.borrow()) co_return failure(std::string(kCancelled));
    // A timeout costs the whole server its life, not just this call. When no server is found for
    // the name, the call still fails with the timeout text.
    if (auto server = job.registry->server_of(job.call.name)) job.registry->kill_server(*server, "tool timeout");
    co_return failure(tool_timeout_text(static_cast<std::uint64_t>(job.tool_timeout.count())));
  }
  if (!*answered) {
    if (answered->error().kind() == AgentError::Kind::Cancelled) co_return failure(std::string(kCancelled));
    co_return failure(answered->error().message());
  }
  // A result whose is_error is set still counts as an answer here; only timeouts, cancellation and
  // call errors become failures.
  co_return InvokeOutcome{std::move(**answered), {}};
}

// Ends a task with a failure: the notification first, then the outcome.
rt::Task<Joined> fail(CallJob& job, std::string text) {
  // The text is copied into the notification and moved only afterwards, so the client and the
  // model read the same words.
  co_await emit_failed(job.tx, job.session_id, job.call.id, text);
  co_return Joined{job.index, failure(std::move(text))};
}

// Takes one call from waiting for a slot to its final notification. The permit lives until the
// coroutine ends, so a call holds its slot while the client is deciding on permission as well as
// while the tool runs. Each path out sends one final notification before it returns the outcome.
rt::Task<Joined> call_task(CallJob job) {
  std::string cancelled(kCancelled);
  auto permit = co_await job.slots->acquire();
  // execute_parallel closes the semaphore on cancellation, so a failed acquire is reported as a
  // cancelled call.
  if (!permit) co_return co_await fail(job, std::move(cancelled));
  // Null passes as "no arguments"; an array, string or number is refused here, before the client
  // is asked to allow a call that could not run.
  if (!job.call.arguments.is_object() && !job.call.arguments.is_null()) {
    AgentError bad = AgentError::mcp("tool " + job.call.name + " arguments must be a JSON object");
    std::string text = bad.message();
    co_return co_await fail(job, std::move(text));
  }
  auto outcome =
      co_await job.broker->request_permission(job.tx, job.session_id, job.protocol_version, job.call, job.cancel);
  if (outcome.kind == permission::Outcome::Kind::Refused) co_return co_await fail(job, std::move(outcome.reason));
  // The flag is read again because the run can be cancelled while the client's answer is on its
  // way; an allowed call must not start then.
  if (outcome.kind == permission::Outcome::Kind::Cancelled || job.cancel.borrow()) {
    co_return co_await fail(job, std::move(cancelled));
  }
  // Sent only once the call may really run. A call refused or cancelled earlier goes straight from
  // "pending" to "failed".
  co_await emit_in_progress(job.tx, job.session_id, job.call.id);
  InvokeOutcome invoked = co_await invoke_tool_inner(job);
  if (invoked.result) {
    co_await emit_completed(job.tx, job.session_id, job.call.id, *invoked.result);
  } else {
    co_await emit_failed(job.tx, job.session_id, job.call.id, invoked.failure);
  }
  co_return Joined{job.index, std::move(invoked)};
}

// Common part of the updates that follow the "tool_call" announcement; toolCallId ties them to it.
json tool_update(std::string call_id, std::string_view status) {
  return json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", std::move(call_id)}, {"status", status}};
}

}  // namespace

std::string tool_timeout_text(std::uint64_t seconds) {
  return fmt::format("tool: timeout after {}s. The command took too long. Try a faster approach.", seconds);
}

// The parameters of these coroutines are taken by value because the frame must own them across the
// suspension in send.
rt::Task<void> emit_pending(wire::Sender tx, std::string session_id, ToolCall call) {
  json update = {{"sessionUpdate", "tool_call"}, {"toolCallId", call.id},   {"title", call.name},
                 {"kind", "other"},              {"status", "pending"},     {"rawInput", call.arguments}};
  json note = wire::session_update(session_id, std::move(update));
  co_await wire::send(std::move(tx), std::move(note));
}

rt::Task<void> emit_in_progress(wire::Sender tx, std::string session_id, std::string call_id) {
  json update = tool_update(std::move(call_id), "in_progress");
  json note = wire::session_update(session_id, std::move(update));
  co_await wire::send(std::move(tx), std::move(note));
}

// The client gets the flattened text, in which an image is only its note, never its data. A tool
// that reported an error is still "completed", with isError set to true.
rt::Task<void> emit_completed(wire::Sender tx, std::string session_id, std::string call_id, ToolResult result) {
  json update = tool_update(std::move(call_id), "completed");
  json text = {{"type", "text"}, {"text", result.text()}};
  update["content"] = json::array({json{{"type", "content"}, {"content", std::move(text)}}});
  update["rawOutput"] = json{{"isError", result.is_error}};
  json note = wire::session_update(session_id, std::move(update));
  co_await wire::send(std::move(tx), std::move(note));
}

rt::Task<void> emit_failed(wire::Sender tx, std::string session_id, std::string call_id, std::string text) {
  json update = tool_update(std::move(call_id), "failed");
  update["rawOutput"] = json{{"error", std::move(text)}};
  json note = wire::session_update(session_id, std::move(update));
  co_await wire::send(std::move(tx), std::move(note));
}

// Fills one slot per call, by position, so append_results gets the results in the order of the
// calls. Nothing is spawned during the first loop: MCP calls are only noted in `deferred` and
// start together once every call has been announced.
rt::Task<CallsOutcome> RunCtx::execute_calls(std::vector<ToolCall> calls) {
  std::vector<std::optional<ToolResult>> slots(calls.size());
  std::vector<std::size_t> deferred;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    if (cancel.borrow()) {
      // Say four calls, with cancellation seen at i = 2, call 0 done and call 1 deferred. Call 0
      // keeps its result, call 1 was announced and so gets a "failed" update and a result, and
      // calls 2 and 3 were never announced and get a result only.
      for (std::size_t j = 0; j < calls.size(); ++j) {
        if (slots[j]) continue;
        if (j < i) {
          std::string text(kCancelled);
          co_await emit_failed(outbound, session_id, calls[j].id, std::move(text));
        }
        slots[j] = synthetic_tool_result(calls[j], std::string(kCancelled));
      }
      append_results(calls, std::move(slots));
      co_return CallsOutcome::Cancelled;
    }
    co_await emit_pending(outbound, session_id, call);
    // Tested before the MCP lookup, so an MCP tool of the same name is never reached.
    if (call.name == "load_skill") {
      co_await emit_in_progress(outbound, session_id, call.id);
      ToolResult result = co_await builtin::load_skill(call.arguments, skills);
      // load_skill is given only the arguments, so the id that pairs the result with its call is
      // set here.
      result.call_id = call.id;
      co_await emit_completed(outbound, session_id, call.id, result);
      slots[i] = std::move(result);
      continue;
    }
    // A hook tool is treated as unknown when the model names it. Without a registry, every name
    // but load_skill is unknown.
    if (mcp && mcp->tools().contains(call.name) && !mcp->is_hook(call.name)) {
      deferred.push_back(i);
      continue;
    }
    std::string text = "unknown tool: " + call.name;
    co_await emit_failed(outbound, session_id, call.id, text);
    slots[i] = synthetic_tool_result(call, std::move(text));
  }
  co_await execute_parallel(calls, deferred, slots);
  append_results(calls, std::move(slots));
  // Results are appended even when the run was cancelled, so each call in the history has its
  // answer.
  co_return cancel.borrow() ? CallsOutcome::Cancelled : CallsOutcome::Continue;
}

// Runs the deferred calls and returns with a value in the slot of each of them, whether the task
// finished, crashed or was aborted.
rt::Task<void> RunCtx::execute_parallel(const std::vector<ToolCall>& calls, const std::vector<std::size_t>& deferred,
                                        std::vector<std::optional<ToolResult>>& slots) {
  auto ex = co_await boost::asio::this_coro::executor;
  // A configured 0 becomes 1; with no slots at all no task could ever start.
  auto semaphore = std::make_shared<rt::Semaphore>(std::max<std::uint64_t>(config->max_parallel_tools, 1));
  rt::TaskSet<Joined> set(ex);
  std::map<rt::TaskId, std::size_t> index_of;
  std::vector<std::size_t> failed_late;
  for (std::size_t index : deferred) {
    CallJob job(outbound);
    job.session_id = session_id;
    job.call = calls[index];
    job.tool_timeout = config->tool_timeout;
    job.slots = semaphore;
    job.broker = broker;
    job.cancel = cancel;
    job.registry = mcp;
    job.index = index;
    job.text_budget = static_cast<std::size_t>(config->max_tool_result_text_bytes);
    job.protocol_version = protocol_version;
    job.clock = clock;
    // A crashed task returns no Joined and so no index; its task id is then the only way back to
    // the call.
    index_of[set.spawn(call_task(std::move(job)))] = index;
  }

  rt::WatchReceiver<bool> watch = cancel;
  // A call at work (a push, a build) is activity as much as a pending model
  // call: the client hears from the run while any call of the round runs.
  rt::Interval keepalive(*clock, kKeepalivePeriod, rt::FirstTick::AfterPeriod, rt::MissedTick::Delay);
  bool cancelled = false;
  // A flag raised before the loop begins leads straight to the drain below.
  if (watch.borrow()) {
    // Closing makes tasks still waiting for a slot end as cancelled, while those already holding a
    // permit carry on into the drain.
    semaphore->close();
    cancelled = true;
  }
  // A crashed task has no outcome of its own: it ends as an internal error.
  auto crashed = [&](const rt::JoinError& error, std::string_view what) {
    auto it = index_of.find(error.task_id);
    // A join error that is not a panic leaves the slot empty, and the last loop then reports that
    // call as cancelled.
    if (it == index_of.end() || !error.is_panic()) return;
    log::warn(kLogTarget, std::string(what) + log::peer_text(error.message()));
    if (!slots[it->second]) {
      slots[it->second] = synthetic_tool_result(calls[it->second], std::string(kTaskFailed));
      // This lambda is no coroutine and cannot await a send, so the notification is put off until
      // both loops are done.
      failed_late.push_back(it->second);
    }
  };
  while (!cancelled && !set.empty()) {
    // The number tells which source fired, in argument order: 0 the cancel flag, 1 a finished
    // task, 2 the keepalive tick.
    std::size_t which =
        co_await rt::select_biased(rt::ready_source(watch), rt::join_source(set), rt::tick_source(keepalive));
    if (which == 0) {
      semaphore->close();
      cancelled = true;
      break;
    }
    if (which == 2) {
      keepalive.try_tick();
      co_await send_keepalive("tool keepalive tick");
      continue;
    }
    auto joined = set.try_join_next();
    if (!joined) continue;
    if (!joined->result) {
      crashed(joined->result.error(), "tool task join error: ");
      continue;
    }
    auto& [index, outcome] = *joined->result;
    // The task has already notified the client, so only the slot is filled here.
    slots[index] = outcome.result ? std::move(*outcome.result) : synthetic_tool_result(calls[index], outcome.failure);
  }

  if (cancelled) {
    // One deadline for the whole drain, fixed once; a task that finishes does not extend the time
    // of the others.
    const auto deadline = clock->now() + kCancelDrain;
    while (!set.empty()) {
      std::size_t which = co_await rt::select_biased(rt::join_source(set), rt::deadline_source(*clock, deadline));
      if (which == 1) {
        log::warn(kLogTarget, "cancel drain timed out; aborting remaining tasks");
        // The aborted tasks leave their slots empty, and the last loop gives them their result and
        // notification.
        co_await set.shutdown();
        break;
      }
      auto joined = set.try_join_next();
      if (!joined) continue;
      if (!joined->result) {
        crashed(joined->result.error(), "tool task join error (drain): ");
        continue;
      }
      auto& [index, outcome] = *joined->result;
      if (slots[index]) continue;
      slots[index] = outcome.result ? std::move(*outcome.result) : synthetic_tool_result(calls[index], outcome.failure);
    }
  }

  // These slots were filled when the crash was seen, so the next loop skips them and no call is
  // notified twice.
  for (std::size_t index : failed_late) {
    std::string text(kTaskFailed);
    co_await emit_failed(outbound, session_id, calls[index].id, std::move(text));
  }
  for (std::size_t index : deferred) {
    if (slots[index]) continue;
    slots[index] = synthetic_tool_result(calls[index], std::string(kCancelled));
    std::string text(kCancelled);
    co_await emit_failed(outbound, session_id, calls[index].id, std::move(text));
  }
}

}  // namespace tw_agent::agent
