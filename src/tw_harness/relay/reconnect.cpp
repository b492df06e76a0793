// The two reconnect ladders of the relay task and their waits, which keep
// serving the command channel so that nothing queued meanwhile is lost.
#include <array>
#include <limits>

#include "platform/log.hpp"
#include "tw_harness/relay/task.hpp"
#include "tw_harness/relay/task_log.hpp"

namespace tw_harness::relay {

namespace {

namespace rt = platform::rt;

// Both tables are indexed from zero. The short one is read at `attempt` up to kAutonomousAttempts
// - 2, since the last attempt does not wait, so its five entries serve at most six attempts.
constexpr std::array<std::uint64_t, 6> kMainLadderSecs = {1, 2, 4, 8, 16, 32};
constexpr std::array<std::uint64_t, 5> kShortLadderSecs = {1, 2, 4, 8, 16};

// Spreads a wait over 0.8 to 1.2 times its nominal length: 8 s becomes something between 6.4 and
// 9.6 s.
rt::Clock::duration jittered(TaskContext& ctx, std::chrono::nanoseconds nominal) {
  return std::chrono::duration_cast<rt::Clock::duration>(jittered_duration(nominal, ctx.clock()));
}

std::string secs_text(rt::Clock::duration d) {
  return task_log::one_decimal(std::chrono::duration<double>(d).count());
}

// Waits `d`, applying arriving commands to the state; false on stop.
boost::asio::awaitable<bool> wait_with_commands(TaskContext& ctx, rt::Clock::duration d) {
  // `take` is a local of this coroutine, so it stays alive until the awaited wait has ended.
  std::function<void(RelayCommand&&)> take = [&ctx](RelayCommand&& c) { apply_command_to_state(ctx.state, c); };
  co_return co_await wait_serving_commands(ctx, d, take);
}

// After a login: the new socket takes over and the generation rises.
void take_over(TaskContext& ctx, Connected connected) {
  ctx.replace_socket(std::move(connected.socket));
  // Kept for `process_handshake_buffer`, which both reconnect loops run right after this.
  ctx.handshake = std::move(connected.buffer);
  auto& gen = ctx.state.generation;
  // Stops at the largest value instead of wrapping to zero, so the generation never goes
  // backwards.
  if (gen != std::numeric_limits<std::uint64_t>::max()) ++gen;
  ctx.read_information();
}

}  // namespace

// Rung 0 gives 1 s, rung 5 gives 32 s, and rung 6 or above a steady 60 s.
std::chrono::seconds main_ladder_wait(std::uint64_t rung) {
  if (rung >= kMainLadderSecs.size()) return std::chrono::seconds(60);
  return std::chrono::seconds(kMainLadderSecs[rung]);
}

// Jitters the same base each time and leaves `reconnect_attempt` alone, so repeated name failures
// do not lengthen the waits.
boost::asio::awaitable<bool> dns_flat_sleep(TaskContext& ctx, rt::Clock::duration base) {
  co_return co_await wait_with_commands(ctx, jittered(ctx, base));
}

namespace {

// One wait of the main ladder on the rung in `BgState` (at least what the
// relay asked for when it refused the last login as rate-limited); the rung
// then rises, so the next failure waits longer. False on stop.
boost::asio::awaitable<bool> main_ladder_step(TaskContext& ctx, const RelayError* last) {
  // A reference into the shared state: the rise below outlives this call, and a later
  // `wait_for_reconnect` goes on from the rung reached rather than from the bottom.
  auto& rung = ctx.state.reconnect_attempt;
  auto wait = jittered(ctx, main_ladder_wait(rung));
  // The longer wait wins: with about 4 s from the ladder and "retry in 30" from a rate-limited
  // login, the wait is 30 s.
  if (last) wait = login_retry_wait(*last, wait);
  task_log::warn("retrying reconnect in " + secs_text(wait) + "s");
  if (!co_await wait_with_commands(ctx, wait)) co_return false;
  // Settles at 6, one past the table, where `main_ladder_wait` answers 60 s.
  if (rung < kMainLadderSecs.size()) ++rung;
  co_return true;
}

}  // namespace

// Tries without a limit on attempts: it ends only on a stop or once a login has been followed by
// its buffer, its resubscription and a drain that ran, whole or not.
boost::asio::awaitable<ReconnectOutcome> wait_for_reconnect(TaskContext& ctx, bool after_short_connection) {
  // Done before the first wait, because commands arriving during the waits are applied to this
  // same state.
  ctx.state.requeue_observer_in_flight();
  ctx.state.drop_awaited_oks();
  // A connection that served only briefly counts as a failed attempt: the
  // next login waits on the ladder, so a relay that ends every connection
  // soon after the login is not met with a storm of new ones.
  if (after_short_connection && !co_await main_ladder_step(ctx, nullptr)) co_return ReconnectOutcome::Stop;
  for (;;) {
    task_log::info("attempting relay reconnect to " + ctx.relay_url + "\xE2\x80\xA6");
    // Needed on each round, not just the first: a round whose login worked but whose buffer or
    // resubscription failed has already installed a new socket.
    ctx.stop_reader();
    auto r = co_await do_connect(ctx.relay_url, ctx.keys, ctx.auth_tag, ctx.env);
    if (r) {
      Connected connected = std::move(*r);
      take_over(ctx, std::move(connected));
      task_log::info("relay reconnected to " + ctx.relay_url);
      const bool kept = co_await process_handshake_buffer(ctx);
      if (!kept) {
        task_log::warn("handshake buffer contained a drop signal after reconnect: will retry with backoff");
      } else {
        const DrainOutcome resub = co_await resubscribe_after_reconnect(ctx, true);
        if (resub == DrainOutcome::Stop) co_return ReconnectOutcome::Stop;
        if (resub == DrainOutcome::Incomplete) {
          task_log::warn("resubscribe failed after reconnect: will retry with backoff");
        } else {
          const DrainOutcome drained = co_await drain_post_reconnect(ctx);
          if (drained == DrainOutcome::Stop) co_return ReconnectOutcome::Stop;
          // An incomplete drain goes back to the caller, whereas an incomplete resubscription
          // above stays in this loop and is retried after a ladder wait.
          co_return drained == DrainOutcome::Done ? ReconnectOutcome::Reconnected : ReconnectOutcome::Incomplete;
        }
      }
    } else if (is_dns_error(r.error())) {
      task_log::warn("relay reconnect DNS failure (not consuming ladder rung): " + platform::log::peer_text(r.error().message()));
      if (!co_await dns_flat_sleep(ctx, kDnsRetry)) co_return ReconnectOutcome::Stop;
      // Skips the ladder step at the end of the loop, so the rung stays where it was.
      continue;
    } else {
      task_log::warn("relay reconnect failed: " + platform::log::peer_text(r.error().message()));
    }
    // Null when the login itself worked and a later step failed; the plain ladder wait then
    // applies. Otherwise it points into `r`, which lives until the end of this round and so
    // through the wait.
    const RelayError* last = r ? nullptr : &r.error();
    if (!co_await main_ladder_step(ctx, last)) co_return ReconnectOutcome::Stop;
  }
}

// The bounded counterpart of `wait_for_reconnect`: it counts attempts locally, starting from the
// short ladder's first rung on each call, and neither reads nor raises `reconnect_attempt`. It
// reports success straight after resubscribing, without running `drain_post_reconnect` itself.
boost::asio::awaitable<ReconnectOutcome> try_autonomous_reconnect(TaskContext& ctx) {
  ctx.state.requeue_observer_in_flight();
  ctx.state.drop_awaited_oks();
  std::size_t attempt = 0;
  // Counts over the whole call and is not reset between attempts. Once kAutonomousDnsRetries is
  // used up, a further name failure is handled like any other and costs an attempt.
  std::size_t dns_failures = 0;
  const std::string attempts = std::to_string(kAutonomousAttempts);
  while (attempt < kAutonomousAttempts) {
    task_log::info("autonomous reconnect attempt " + std::to_string(attempt + 1) + "/" + attempts + " to " +
                   ctx.relay_url + "\xE2\x80\xA6");
    ctx.stop_reader();
    auto r = co_await do_connect(ctx.relay_url, ctx.keys, ctx.auth_tag, ctx.env);
    if (r) {
      Connected connected = std::move(*r);
      take_over(ctx, std::move(connected));
      task_log::info("autonomous reconnect succeeded (attempt " + std::to_string(attempt + 1) + ")");
      const bool kept = co_await process_handshake_buffer(ctx);
      if (!kept) {
        task_log::warn("handshake buffer drop signal after autonomous reconnect (attempt " +
                       std::to_string(attempt + 1) + ")");
      } else {
        const DrainOutcome resub = co_await resubscribe_after_reconnect(ctx, true);
        if (resub == DrainOutcome::Stop) co_return ReconnectOutcome::Stop;
        if (resub == DrainOutcome::Done) co_return ReconnectOutcome::Reconnected;
        task_log::warn("resubscribe failed after autonomous reconnect: treating as failed attempt");
      }
    } else if (is_dns_error(r.error()) && dns_failures < kAutonomousDnsRetries) {
      ++dns_failures;
      task_log::warn("autonomous reconnect DNS failure (" + std::to_string(dns_failures) + "/" +
                     std::to_string(kAutonomousDnsRetries) + "), flat retry in " +
                     task_log::one_decimal(std::chrono::duration<double>(kDnsRetry).count()) +
                     "s: " + platform::log::peer_text(r.error().message()));
      if (!co_await dns_flat_sleep(ctx, kDnsRetry)) co_return ReconnectOutcome::Stop;
      continue;
    } else {
      task_log::warn("autonomous reconnect attempt " + std::to_string(attempt + 1) + " failed: " +
                     platform::log::peer_text(r.error().message()));
    }
    // After the last attempt a wait would serve nothing, so it gives up at once; this also keeps
    // the ladder index below within its table.
    if (attempt + 1 >= kAutonomousAttempts) break;
    auto wait = jittered(ctx, std::chrono::seconds(kShortLadderSecs[attempt]));
    // `r` still counts as holding a value after its content was moved out, so this applies only to
    // a refused or failed login.
    if (!r) wait = login_retry_wait(r.error(), wait);
    task_log::info("retrying autonomous reconnect in " + secs_text(wait) + "s");
    if (!co_await wait_with_commands(ctx, wait)) co_return ReconnectOutcome::Stop;
    ++attempt;
  }
  co_return ReconnectOutcome::GaveUp;
}

}  // namespace tw_harness::relay
