#pragma once
// Runs a test coroutine to completion on a fresh io_context with the real
// clock, rethrowing what escaped it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

namespace rt_test {

template <typename F>
void run_real(F body) {
  boost::asio::io_context io;
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(done) << "the test coroutine never finished";
}

}  // namespace rt_test
