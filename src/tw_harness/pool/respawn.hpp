#pragma once
// Replacing dead agents in the background: the per-slot crash circuit, the
// respawn task and the guard that always reports its outcome.
#include "tw_harness/pool/startup.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tw_harness::pool {

struct RespawnDecision {
  enum class Kind { Backoff, Open, HalfOpenProbe };
  Kind kind = Kind::Backoff;
  std::chrono::nanoseconds delay{0};  // Backoff
};

// The jitter factor of the circuit's backoff: 0.8 + 0.4 x (the wall clock's
// sub-second nanoseconds / 1e9), 0.8 before the Unix epoch.
double circuit_jitter(std::chrono::system_clock::time_point wall);

class SlotCircuit {
 public:
  using TimePoint = platform::rt::Clock::time_point;

  // A crash of the slot's agent now: back off, probe after the open period,
  // or stay open (three crashes within 60 s open the circuit for 300 s).
  RespawnDecision record_crash(platform::rt::Clock& clock);

  // Half-open after the open period: two crashes now, so that one more
  // inside the window opens the circuit again.
  void half_open(TimePoint now);
  // Open for the full period from now (a background respawn failed).
  void reopen(TimePoint now);

  const std::vector<TimePoint>& crashes() const { return crashes_; }
  const std::optional<TimePoint>& open_until() const { return open_until_; }
  bool respawn_pending = false;

 private:
  std::vector<TimePoint> crashes_;
  std::optional<TimePoint> open_until_;
};

struct RespawnResult {
  std::uint32_t slot = 0;
  std::expected<SpawnedAgent, std::string> result;
};

// Reports a respawn's end exactly once: send() with the outcome, or, when the
// task ends without it, the error "respawn task panicked or was cancelled".
class RespawnGuard {
 public:
  RespawnGuard(platform::rt::Sender<RespawnResult> tx, std::uint32_t slot) : tx_(std::move(tx)), slot_(slot) {}
  RespawnGuard(RespawnGuard&& o) noexcept : tx_(std::move(o.tx_)), slot_(o.slot_), sent_(std::exchange(o.sent_, true)) {}
  RespawnGuard& operator=(RespawnGuard&&) = delete;
  ~RespawnGuard();

  void send(std::expected<SpawnedAgent, std::string> result);

 private:
  platform::rt::Sender<RespawnResult> tx_;
  std::uint32_t slot_;
  bool sent_ = false;
};

// What a respawn copies from the configuration.
struct RespawnSettings {
  std::string agent_command;
  std::vector<std::string> agent_args;
  std::vector<std::pair<std::string, std::string>> agent_env;
  bool inject_codex_network = false;
  acp::ClientOptions client_options;

  static RespawnSettings from_config(const config::Config& config);
};

// Marks the slot's respawn pending and starts a background task that shuts
// `dead` down (when given), waits `delay` on `clock`, starts a new agent for
// the slot and reports on `tx` (also when it fails or is cancelled).
void start_background_respawn(const RespawnSettings& settings, std::uint32_t slot, std::chrono::nanoseconds delay,
                              platform::rt::Clock& clock, SlotCircuit& circuit,
                              const platform::rt::Sender<RespawnResult>& tx, platform::rt::TaskSet<void>& background,
                              std::optional<observer::ObserverHandle> observer,
                              std::optional<OwnedAgent> dead = std::nullopt);

// Records the crash and, unless the circuit is open, starts a background task
// that shuts the dead agent down, waits out the backoff and starts a new
// agent for the slot, reporting on `tx`. False when no task was started (the
// dead agent is released then).
bool spawn_respawn_task(OwnedAgent dead, const RespawnSettings& settings, SlotCircuit& circuit,
                        const platform::rt::Sender<RespawnResult>& tx, platform::rt::TaskSet<void>& background,
                        std::optional<observer::ObserverHandle> observer);

}  // namespace tw_harness::pool
