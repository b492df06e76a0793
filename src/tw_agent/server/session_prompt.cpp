/*
 * Runs one prompt against a session in two halves. The claim, made under sessions_lock, moves the
 * history and task out of the Session into a RunCtx and leaves the sending ends of the cancel and
 * steer channels behind. A detached task then drives the run without holding the lock and moves
 * the state back. Between the two, `running` keeps a second prompt from claiming the session. The
 * task looks the session up by id each time it takes the lock, since a close may have removed it.
 */
#include "tw_agent/server/server.hpp"

#include "tw_agent/turn/prompt_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tw_agent {

namespace rt = platform::rt;
namespace jr = platform::jsonrpc;
using agent::RunCtx;
using agent::StopReason;
using agent::Totals;
using nlohmann::json;

namespace {

// Filled by position: all five values are UsageTotal, so a swapped pair would still compile.
Totals totals_of(const Session& s) {
  return Totals{s.input_tokens, s.output_tokens, s.cached_input_tokens, s.cache_write_tokens, s.total_tokens};
}

// Steps after the claim: the run, the write-back, the usage report and the
// answer; then `ended` tells a close waiting for the run (it tells it too
// when this task is dropped unfinished).
boost::asio::awaitable<void> run_prompt(std::shared_ptr<App> app, wire::Sender tx, json id,
                                        std::shared_ptr<RunCtx> ctx, std::vector<ContentBlock> prompt,
                                        rt::OneshotSender<bool> ended) {
  // A run that fails unexpectedly still gives the session back and answers.
  std::expected<StopReason, AgentError> outcome = std::unexpected(AgentError::llm("internal error: run failed"));
  try {
    outcome = co_await ctx->run(std::move(prompt));
  } catch (const std::exception& e) {
    // Only recorded here, since a catch block cannot co_await; the answer goes out below on the
    // common path.
    outcome = std::unexpected(AgentError::llm(std::string("internal error: run failed: ") + e.what()));
  }

  {
    auto guard = co_await app->sessions_lock.lock();
    // Steers acknowledged until now are kept; none is accepted after this.
    ctx->drain_steers();
    // A session closed meanwhile is gone: what the run holds goes with it.
    auto it = app->sessions.find(ctx->session_id);
    if (it != app->sessions.end()) {
      Session& s = it->second;
      // Cleared under the same lock hold that returns the history, so the next prompt to find the
      // session idle also finds its history back.
      s.running = false;
      s.active_run_id.reset();
      s.steer.reset();
      s.history = std::move(ctx->history);
      s.task = std::move(ctx->task);
      s.handoffs = ctx->handoffs;
      s.last_input_tokens = ctx->last_input_tokens;
      s.history_bytes_at_report = ctx->history_bytes_at_report;
    }
  }

  // Cached or total counts alone do not cause a report.
  if (ctx->totals.input.kind != UsageTotal::Kind::None || ctx->totals.output.kind != UsageTotal::Kind::None) {
    std::optional<Totals> after;
    {
      auto guard = co_await app->sessions_lock.lock();
      auto it = app->sessions.find(ctx->session_id);
      if (it != app->sessions.end()) {
        Session& s = it->second;
        // Added to what the session holds now, not to the session_totals copied at the claim.
        Totals sum = agent::add_totals(totals_of(s), ctx->totals);
        s.input_tokens = sum.input;
        s.output_tokens = sum.output;
        s.cached_input_tokens = sum.cached_input;
        s.cache_write_tokens = sum.cache_write;
        s.total_tokens = sum.total;
        // Stays empty for a closed session, which gets no usage update but still gets its answer.
        // The copy lets the send happen after the lock is released.
        after = sum;
      }
    }
    if (after) {
      std::optional<PricingIdentity> pricing;
      if (ctx->pricing_identity.decided) pricing = ctx->pricing_identity.identity;
      json payload = agent::usage_payload(*after, ctx->model, pricing);
      json note = wire::goose_session_update(ctx->session_id, std::move(payload));
      co_await wire::send(tx, std::move(note));
    }
  }

  if (outcome) {
    json result = {{"stopReason", std::string(agent::to_string(*outcome))}};
    json reply = wire::ok(std::move(id), std::move(result));
    co_await wire::send(tx, std::move(reply));
  } else {
    co_await reject(tx, std::move(id), wire::error_code(outcome.error()), outcome.error().message());
  }
  // Lets go of the run context before a waiting close is woken.
  ctx.reset();
  (void)ended.send(true);
}

}  // namespace

boost::asio::awaitable<void> spawn_prompt(std::shared_ptr<App> app, wire::Sender tx, json id, wire::Params params) {
  auto p = decode<wire::SessionPromptParams>(params, "session/prompt");
  if (!p) {
    co_await reject(tx, std::move(id), jr::kInvalidParams, std::move(p.error()));
    co_return;
  }
  // Refusals are noted under the lock and sent once it is released.
  std::optional<std::string> reason;
  std::shared_ptr<RunCtx> ctx;
  rt::OneshotSender<bool> run_end;
  {
    auto guard = co_await app->sessions_lock.lock();
    auto it = app->sessions.find(p->session_id);
    // Assigned in the last condition below, so random bytes are drawn only for a known, idle
    // session, and a failure leaves it unclaimed.
    std::expected<std::string, std::string> token;
    if (it == app->sessions.end()) {
      reason = "unknown session";
    } else if (it->second.running) {
      reason = "prompt already in flight";
    } else if (token = session_token(); !token) {
      reason = "rng failure; retry prompt";
    } else {
      Session& s = it->second;
      auto [cancel_tx, cancel_rx] = rt::watch(false);
      auto [steer_tx, steer_rx] = rt::unbounded_channel<std::vector<ContentBlock>>();
      // Points at app->config but shares ownership of the whole App, which thus lives as long as
      // the run holds its config.
      std::shared_ptr<const Config> config(app, &app->config);
      ctx = std::make_shared<RunCtx>(std::move(config), app->llm, s.mcp, app->broker, tx, std::move(cancel_rx),
                                     std::move(steer_rx));
      // "run_" and 16 hex digits, such as run_0123456789abcdef.
      ctx->run_id = "run_" + *token;
      ctx->session_id = s.id;
      ctx->model = s.model_override ? *s.model_override : app->config.model;
      ctx->system_prompt = s.system_prompt;
      ctx->protocol_version = app->protocol_version.load(std::memory_order_relaxed);
      ctx->skills = s.skills;
      ctx->session_totals = totals_of(s);
      ctx->history = std::move(s.history);
      // A moved-from vector has unspecified content, so it is emptied explicitly.
      s.history.clear();
      ctx->task = std::move(s.task);
      // A moved-from optional still counts as holding a value until reset.
      s.task.reset();
      ctx->handoffs = s.handoffs;
      ctx->last_input_tokens = s.last_input_tokens;
      ctx->history_bytes_at_report = s.history_bytes_at_report;
      ctx->clock = app->clock;
      s.running = true;
      // A fresh channel per run, starting at false, so a cancel of an earlier run does not carry
      // over.
      s.cancel = std::move(cancel_tx);
      s.steer = std::move(steer_tx);
      s.active_run_id = ctx->run_id;
      auto [end_tx, end_rx] = rt::oneshot<bool>();
      run_end = std::move(end_tx);
      s.run_end = std::move(end_rx);
    }
  }
  if (reason) {
    // decode already puts the method name before its errors; these reasons need it added.
    co_await reject(tx, std::move(id), jr::kInvalidParams, "session/prompt: " + *reason);
    co_return;
  }
  // Queued before the run starts, so it precedes every notification of the run.
  json update = {{"sessionUpdate", "session_info_update"}};
  json meta = {{"activeRunId", ctx->run_id}};
  json note = wire::session_update_with_goose_meta(ctx->session_id, std::move(update), std::move(meta));
  co_await wire::send(tx, std::move(note));
  auto ex = co_await boost::asio::this_coro::executor;
  // The task's parameters are taken by value, so it owns them after this function has returned.
  boost::asio::co_spawn(
      ex, run_prompt(app, tx, std::move(id), std::move(ctx), std::move(p->prompt), std::move(run_end)),
      boost::asio::detached);
}

}  // namespace tw_agent
