#pragma once
// The lazy pool's lifecycle around the pool the main loop holds: asleep,
// waking (a wake task runs), ready, or failed with the next attempt's time.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace tw_harness::pool_lifecycle {

using TimePoint = std::chrono::steady_clock::time_point;

struct Asleep {};
struct Waking {
  std::uint32_t attempt = 0;
};
template <typename Pool>
struct Ready {
  Pool pool;
};
struct Failed {
  std::string error;
  TimePoint retry_at;
  std::uint32_t attempt = 0;
};

// The wait before the next wake after a failed `attempt`: 5 s doubling per
// attempt (attempt 0 counts as 1), at most 300 s.
inline std::chrono::seconds wake_retry_delay(std::uint32_t attempt) {
  const std::uint32_t n = std::max<std::uint32_t>(attempt, 1) - 1;
  if (n >= 6) return std::chrono::seconds(300);
  return std::chrono::seconds(std::min<std::uint64_t>(5ull << n, 300));
}

template <typename Pool>
class PoolLifecycle {
 public:
  using State = std::variant<Asleep, Waking, Ready<Pool>, Failed>;

  PoolLifecycle() = default;
  explicit PoolLifecycle(State state) : state_(std::move(state)) {}

  const State& state() const { return state_; }
  State& state() { return state_; }
  void set(State state) { state_ = std::move(state); }

  // Takes a wake task's result. A result of another attempt, or one that
  // arrives outside Waking, is released and the rejection text returned.
  std::expected<void, std::string> complete_wake(std::uint32_t attempt, std::expected<Pool, std::string> result,
                                                 TimePoint now) {
    auto* waking = std::get_if<Waking>(&state_);
    if (!waking) return std::unexpected(std::string("wake completed while lifecycle was not Waking"));
    if (waking->attempt != attempt) {
      return std::unexpected(std::string("wake result attempt did not match Waking attempt"));
    }
    if (result) {
      state_ = Ready<Pool>{std::move(*result)};
    } else {
      state_ = Failed{std::move(result.error()), now + wake_retry_delay(attempt), attempt};
    }
    return {};
  }

 private:
  State state_ = Asleep{};
};

}  // namespace tw_harness::pool_lifecycle
