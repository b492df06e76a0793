#pragma once
// Helpers the agent's tests share: a coroutine run to its end on an
// io_context of its own, and counts of captured log records.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstddef>
#include <string_view>

#include "platform/log.hpp"

namespace tw_agent_test {

// Runs the coroutine `make(executor)` returns until the io_context has no
// work left, then hands back its result (or rethrows what escaped it).
template <class F>
auto run_coroutine(F make) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, make(io.get_executor()), boost::asio::use_future);
  io.run();
  return fut.get();
}

// How many captured log records carry exactly this message.
inline std::size_t count_logs(const platform::log::CaptureGuard& logs, std::string_view message) {
  std::size_t n = 0;
  for (const auto& r : logs.records())
    if (r.message == message) ++n;
  return n;
}

}  // namespace tw_agent_test
