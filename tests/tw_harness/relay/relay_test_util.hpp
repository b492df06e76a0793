#pragma once
// Helpers of the relay tests: a clock that runs faster than real time (so
// the real limits and ladders of the relay code pass in milliseconds) and a
// runner for a coroutine on a fresh io_context.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"
#include "platform/rt_core.hpp"

namespace relay_test {

// now() advances `factor` times faster than the steady clock. The wall clock
// stands still at `wall` (so the retry jitter is fixed) unless moved.
class FastClock final : public platform::rt::Clock {
 public:
  explicit FastClock(double factor, std::chrono::nanoseconds sub_second = std::chrono::nanoseconds(0))
      : factor_(factor), base_(std::chrono::steady_clock::now()) {
    const auto real = std::chrono::system_clock::now();
    wall_ = std::chrono::floor<std::chrono::seconds>(real) +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(sub_second);
  }

  time_point now() const override {
    const auto real = std::chrono::steady_clock::now() - base_;
    return base_ + std::chrono::duration_cast<duration>(std::chrono::duration<double, std::nano>(real) * factor_);
  }
  system_time_point system_now() const override { return wall_; }
  boost::asio::awaitable<void> sleep_until(time_point t) override {
    requested.push_back(t - now());
    const auto scaled = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double, std::nano>(t - base_) / factor_);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, base_ + scaled);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  void set_wall(system_time_point w) { wall_ = w; }

  std::vector<duration> requested;  // every sleep asked for, in clock time

 private:
  double factor_;
  time_point base_;
  system_time_point wall_;
};

// Messages of the relay's log target at `level` that start with `prefix`.
inline std::vector<std::string> relay_messages(const platform::log::CaptureGuard& guard, platform::log::Level level,
                                               std::string_view prefix = {}) {
  std::vector<std::string> out;
  for (const auto& r : guard.records())
    if (r.target == "tw_harness::relay" && r.level == level && r.message.starts_with(prefix)) out.push_back(r.message);
  return out;
}

template <class MakeAwaitable>
auto run_io(MakeAwaitable make) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, make(), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

}  // namespace relay_test
