/*
 * Replaces a crashed agent without holding up the caller. A crash goes first to the slot's
 * circuit, which answers with a delay, a probe or a refusal. Unless it refuses, a background task
 * takes over the dead agent, shuts it down, waits and starts a successor. The outcome returns over
 * a channel through a guard, whose destructor reports a failure if the task ends early. The
 * circuit is touched only before the task is spawned, so the task shares no state with it.
 */
#include "tw_harness/pool/respawn.hpp"

#include "platform/log.hpp"

#include <algorithm>
#include <cmath>

namespace tw_harness::pool {

namespace rt = platform::rt;
namespace log = platform::log;

namespace {

constexpr std::string_view kRespawnTarget = "tw_harness::pool";
constexpr auto kWindow = std::chrono::seconds(60);
constexpr auto kOpenFor = std::chrono::seconds(300);

// Parameters are taken by value because the coroutine outlives the call that made it. The clock is
// the exception: it is a plain pointer and must outlive the task.
rt::Task<void> respawn_task(RespawnGuard guard, std::optional<OwnedAgent> dead, RespawnSettings settings,
                            std::uint32_t slot, std::chrono::nanoseconds delay, rt::Clock* clock,
                            std::optional<observer::ObserverHandle> observer) {
  // The old agent is shut down and released before the wait, so the delay counts from the end of
  // the shutdown and the slot's old and new agents do not overlap.
  if (dead) {
    co_await dead->client.shutdown();
    dead.reset();
  }
  if (delay.count() > 0) co_await clock->sleep_for(std::chrono::duration_cast<rt::Clock::duration>(delay));
  // A failed start is a value here, not an exception, and goes out through the same guard as a
  // success.
  auto result = co_await spawn_and_init(settings.agent_command, settings.agent_args, settings.agent_env, slot,
                                        std::move(observer), settings.inject_codex_network, settings.client_options);
  guard.send(std::move(result));
}

}  // namespace

// Example: 250,000,000 ns into a second gives 0.8 + 0.4 x 0.25 = 0.9. The remainder stays below
// one second, so the factor stays below 1.2.
double circuit_jitter(std::chrono::system_clock::time_point wall) {
  const auto since_epoch = wall.time_since_epoch();
  // A negative count would leave a negative remainder and push the factor below 0.8.
  if (since_epoch.count() < 0) return 0.8;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return 0.8 + 0.4 * (static_cast<double>(nanos) / 1'000'000'000.0);
}

// First crash: base 1 s, so a delay of 0.8 to 1.2 s. Second within the window: base 2 s, so 1.6 to
// 2.4 s. The third opens the circuit.
RespawnDecision SlotCircuit::record_crash(rt::Clock& clock) {
  const TimePoint now = clock.now();
  if (open_until_) {
    // A crash while the circuit is open is not added to the list and does not extend the open
    // period.
    if (now < *open_until_) return {RespawnDecision::Kind::Open, {}};
    half_open(now);
    return {RespawnDecision::Kind::HalfOpenProbe, {}};
  }
  crashes_.push_back(now);
  // Ages are cut to whole seconds: a crash 59.9 s ago counts as 59 and stays, one 60 s ago goes.
  // The crash just added has age 0, so n is at least 1 and n - 1 below cannot wrap.
  std::erase_if(crashes_, [&](TimePoint t) {
    const auto age = now > t ? std::chrono::duration_cast<std::chrono::seconds>(now - t) : std::chrono::seconds(0);
    return age >= kWindow;
  });
  const std::size_t n = crashes_.size();
  if (n > 2) {
    open_until_ = now + kOpenFor;
    return {RespawnDecision::Kind::Open, {}};
  }
  const double base = std::min(std::pow(2.0, static_cast<double>(std::min<std::size_t>(n - 1, 5))), 30.0);
  const double seconds = base * circuit_jitter(clock.system_now());
  return {RespawnDecision::Kind::Backoff,
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds))};
}

void SlotCircuit::half_open(TimePoint now) {
  // Replaces the old list instead of adding to it. If the probe lasts past the window, both
  // entries expire and the next crash starts again at the 1 s base.
  crashes_.assign({now, now});
  open_until_.reset();
}

void SlotCircuit::reopen(TimePoint now) { open_until_ = now + kOpenFor; }

RespawnGuard::~RespawnGuard() {
  // A moved-from guard also has sent_ set, so only the last owner reports.
  if (sent_) return;
  log::error(kRespawnTarget, "respawn task exited without sending result: sending failure", {{"agent", std::to_string(slot_)}});
  if (tx_) (void)tx_.try_send(RespawnResult{slot_, std::unexpected(std::string("respawn task panicked or was cancelled"))});
}

void RespawnGuard::send(std::expected<SpawnedAgent, std::string> result) {
  // Set before the attempt: when the channel refuses the result, the destructor must not report a
  // second, different outcome.
  sent_ = true;
  auto sent = tx_.try_send(RespawnResult{slot_, std::move(result)});
  if (!sent) {
    log::error(kRespawnTarget, "respawn result channel full or closed: " + sent.error().message(),
               {{"agent", std::to_string(slot_)}});
    // The result (and a new client's process with it) is released here.
  }
}

// client_options is not filled from the configuration. Its clock must be set before
// spawn_respawn_task, which dereferences it.
RespawnSettings RespawnSettings::from_config(const config::Config& config) {
  RespawnSettings s;
  s.agent_command = config.agent_command;
  s.agent_args = config.agent_args;
  s.agent_env = config.agent_env;
  s.inject_codex_network = config.codex_network_access;
  return s;
}

bool spawn_respawn_task(OwnedAgent dead, const RespawnSettings& settings, SlotCircuit& circuit,
                        const rt::Sender<RespawnResult>& tx, rt::TaskSet<void>& background,
                        std::optional<observer::ObserverHandle> observer) {
  // Read now, because `dead` is moved away below.
  const std::uint32_t slot = dead.index;
  const std::string agent = std::to_string(slot);
  const RespawnDecision decision = circuit.record_crash(*settings.client_options.clock);
  std::chrono::nanoseconds delay{0};
  switch (decision.kind) {
    case RespawnDecision::Kind::Open:
      log::error(kRespawnTarget, "circuit open: not respawning", {{"agent", agent}});
      return false;  // the dead agent is released with its process
    case RespawnDecision::Kind::HalfOpenProbe:
      log::info(kRespawnTarget, "circuit half-open: probe respawn", {{"agent", agent}});
      break;
    case RespawnDecision::Kind::Backoff:
      delay = decision.delay;
      log::info(kRespawnTarget, "respawn backoff",
                {{"agent", agent},
                 {"delay_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count())}});
      break;
  }
  start_background_respawn(settings, slot, delay, *settings.client_options.clock, circuit, tx, background,
                           std::move(observer), std::move(dead));
  return true;
}

void start_background_respawn(const RespawnSettings& settings, std::uint32_t slot, std::chrono::nanoseconds delay,
                              rt::Clock& clock, SlotCircuit& circuit, const rt::Sender<RespawnResult>& tx,
                              rt::TaskSet<void>& background, std::optional<observer::ObserverHandle> observer,
                              std::optional<OwnedAgent> dead) {
  // Raised before the task is spawned, so the flag is already set when a result can arrive.
  circuit.respawn_pending = true;
  // The guard exists before the task first runs, so even a task dropped
  // before it starts reports.
  RespawnGuard guard(tx, slot);
  background.spawn(respawn_task(std::move(guard), std::move(dead), settings, slot, delay, &clock, std::move(observer)));
}

}  // namespace tw_harness::pool
