/*
 * Turns process exit and group kill into coroutines: a non-blocking reap is retried after each
 * wake-up, and the two kill signals are sent around a sleep on the given clock.
 */
#include "platform/rt/process_async.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform::process {

asio::awaitable<std::expected<ExitStatus, Error>> wait(Child& child) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto r = child.try_wait();
    if (!r) co_return std::unexpected(r.error());
    if (*r) co_return **r;
    if (child.pidfd() >= 0) {
      // The stream descriptor closes what it holds, so it gets a duplicate and the child keeps its
      // own pidfd; the 3 keeps the copy off descriptors 0 to 2.
      int fd = ::fcntl(child.pidfd(), F_DUPFD_CLOEXEC, 3);
      if (fd < 0) co_return std::unexpected(Error{errno, "dup pidfd"});
      asio::posix::stream_descriptor d(ex, fd);
      co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    } else {
      asio::steady_timer t(ex, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
}

asio::awaitable<void> terminate_group(pid_t pgid, rt::Clock& clock, std::chrono::milliseconds grace) {
  (void)signal_group(pgid, SIGTERM);
  co_await clock.sleep_for(grace);
  (void)signal_group(pgid, SIGKILL);
}

asio::awaitable<void> terminate_group(Child& child, rt::Clock& clock, std::chrono::milliseconds grace) {
  (void)child.signal_group(SIGTERM);
  // The child is held by reference across this sleep, so it must outlive the coroutine.
  co_await clock.sleep_for(grace);
  (void)child.signal_group(SIGKILL);
}

asio::posix::stream_descriptor stream(const asio::any_io_executor& ex, Fd fd) {
  // Ownership moves to the stream; with get() instead, fd's destructor would close the descriptor
  // under it.
  return asio::posix::stream_descriptor(ex, fd.release());
}

}  // namespace platform::process
