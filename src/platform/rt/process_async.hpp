// The asynchronous side of platform::process: exit wait on the io thread,
// graceful group kill, pipes as Asio stream descriptors.
#pragma once

#include "platform/rt/process.hpp"
#include "platform/rt/rt_core.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>

namespace platform::process {

namespace asio = boost::asio;

// Waits until the child exits and reaps it (pidfd readiness; a short poll where
// the kernel has no pidfd). Cancellable; the child is left as it was then.
asio::awaitable<std::expected<ExitStatus, Error>> wait(Child& child);

// SIGTERM to the process group, `grace` on `clock`, then SIGKILL to the group.
// Failures of either signal (no process left) are ignored; the grace is always waited.
asio::awaitable<void> terminate_group(pid_t pgid, rt::Clock& clock,
                                      std::chrono::milliseconds grace = std::chrono::milliseconds(200));
asio::awaitable<void> terminate_group(Child& child, rt::Clock& clock,
                                      std::chrono::milliseconds grace = std::chrono::milliseconds(200));

// Wraps a pipe end for async reads and writes on `ex`.
asio::posix::stream_descriptor stream(const asio::any_io_executor& ex, Fd fd);

}  // namespace platform::process
