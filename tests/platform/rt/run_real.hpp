#pragma once
// Runs a test coroutine to completion on a fresh io_context with the real
// clock, rethrowing what escaped it.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <utility>

namespace rt_test {

// The body as an awaitable: one co_spawn (and its completion handler) for
// every test, instead of one instantiated for each test's lambda.
inline void run_real_awaitable(boost::asio::awaitable<void> body) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(done) << "the test coroutine never finished";
}

// `body` outlives its coroutine, which may refer to what it captured.
template <typename F>
void run_real(F body) {
  run_real_awaitable(body());
}

}  // namespace rt_test
