#pragma once
// Helpers shared by the ACP client and pool tests: coroutine runners on a
// manual or the real clock, a bounded real-time wait, a process probe, a log
// search and the path of the scripted ACP agent.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "nostr/keys.hpp"
#include "nostr/nip19.hpp"
#include "platform/hex.hpp"
#include "platform/log.hpp"
#include "platform/scrub.hpp"
#include "platform/rt/rt.hpp"

namespace acp_test {

namespace detail {
// A test body behind a plain pointer: `make` calls the lambda at `body`, so
// one coroutine serves every test's lambda (see run_real below).
using MakeBody = boost::asio::awaitable<void> (*)(void*);
template <typename F>
boost::asio::awaitable<void> make_body(void* body) {
  return (*static_cast<F*>(body))();
}
// Makes the body when it starts (not before), awaits it, then sets `done`.
inline boost::asio::awaitable<void> await_body(MakeBody make, void* body, bool& done) {
  co_await make(body);
  done = true;
}
// The same for a body that this coroutine keeps until it ends.
inline boost::asio::awaitable<void> await_held(std::shared_ptr<void> body, MakeBody make) {
  co_await make(body.get());
}
}  // namespace detail

// The scripted ACP agent the tests start.
inline const std::string kFakeAgent = std::string(TW_BINARY_DIR) + "/tests/support/tw-fake-acp-agent";

// A test whose coroutines run on a manual clock.
class ManualClockTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  platform::rt::ManualClock clock;

  // Runs `body` (a coroutine lambda) to its end, moving the clock whenever
  // everything waits.
  template <typename F>
  void run(F body) {
    run_made(&detail::make_body<F>, &body);
  }
  // Starts an agent script beside the test body.
  template <typename F>
  void agent_script(F script) {
    auto held = std::make_shared<F>(std::move(script));
    boost::asio::co_spawn(io, detail::await_held(held, &detail::make_body<F>), boost::asio::detached);
  }

 private:
  void run_made(detail::MakeBody make, void* body) {
    bool done = false;
    boost::asio::co_spawn(io, detail::await_body(make, body, done), boost::asio::detached);
    platform::rt::run_auto_advance(io, clock);
    ASSERT_TRUE(done);
  }
};

// An agent whose key the process masks, as the harness registers it at start,
// and its owner; the key's two forms for the tests to look for.
class AgentKeyTest : public ManualClockTest {
 protected:
  nostr::SecretKey agent = nostr::SecretKey::generate();
  nostr::SecretKey owner = nostr::SecretKey::generate();
  std::string hex;
  std::string nsec;

  void SetUp() override {
    nostr::nip19::scrub_secret_key(agent);
    hex = platform::hex::encode(std::span<const std::uint8_t>(agent.bytes()));
    nsec = nostr::nip19::encode_nsec(agent);
  }
  void TearDown() override { platform::scrub::clear_secrets(); }
};

namespace detail {
// The runners below are templates only to call a test's lambda: the
// coroutines they spawn are the same for every test, so that co_spawn and
// its handlers are instantiated once, not once per test body.
inline void run_real_made(MakeBody make, void* body) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, await_body(make, body, done), boost::asio::detached);
  io.run();
  ASSERT_TRUE(done);
}
}  // namespace detail

// Runs `body` (a coroutine lambda) to its end on a fresh io_context and the
// real clock (for tests with real processes).
template <typename F>
void run_real(F body) {
  detail::run_real_made(&detail::make_body<F>, &body);
}

// Waits in real time until `pred` holds, for up to 60 s (many times what
// the code under test needs on a loaded machine, where a 5 ms timer may
// take a whole time slice or more).
inline boost::asio::awaitable<bool> real_wait(std::function<bool()> pred) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred() && std::chrono::steady_clock::now() < end) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return pred();
}

// Whether process `pid` is gone (a zombie counts as gone only when
// `zombie_counts` is set: someone else must reap it), polling for up to 60 s
// (an exit that a loaded machine delays is not a leak).
inline bool wait_gone(long pid, bool zombie_counts) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    // Read with plain calls: the process can be reaped between the open and
    // the read, which then fails with ESRCH (a stream would throw).
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 0 && errno == ESRCH) return true;
    const std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    auto close = text.rfind(')');
    if (zombie_counts && close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Writes `command`, an agent that first leaves a process in a session of its
// own holding its stderr open (a file named after that process's pid goes
// into `held`), writes "last line of agent PID" to its stderr and runs the
// scripted agent: its stderr pipe outlives its process group.
//
// The holder names itself only once it has left the agent's group, and the
// agent waits for that name: on a loaded machine the forked holder may not
// have run at all by the time the agent answers and is killed, and a kill of
// the group would then take the holder with it.
inline void write_stderr_holding_agent(const std::filesystem::path& command, const std::filesystem::path& held) {
  std::filesystem::create_directories(held);
  std::ofstream(command) << "#!/bin/sh\n"
                            "held=\"" + held.string() + "\"\n"
                            "setsid sh -c ': > \"$0/$$\"; exec sleep 600' \"$held\" </dev/null >/dev/null &\n"
                            "tries=0\n"
                            "while [ ! -e \"$held/$!\" ] && [ $tries -lt 6000 ]; do sleep 0.01; tries=$((tries + 1)); done\n"
                            "echo \"last line of agent $$\" >&2\n"
                            "exec \"" + kFakeAgent + "\" \"$@\"\n";
  std::filesystem::permissions(command, std::filesystem::perms::owner_all);
}

// Ends the stderr holders named in `held` (they outlive their agents by
// design), however the test ends.
struct StderrHolders {
  std::filesystem::path held;
  // Ends them now (a test that finds its drain stuck: nothing else would
  // close the pipes).
  void end_all() {
    for (const auto& e : std::filesystem::directory_iterator(held)) {
      const long pid = std::stol(e.path().filename().string());
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      EXPECT_TRUE(wait_gone(pid, true)) << "stderr holder " << pid;
    }
    std::filesystem::remove_all(held);
    std::filesystem::create_directory(held);
  }
  ~StderrHolders() { end_all(); }
};

inline bool logged(const platform::log::CaptureGuard& capture, std::string_view message) {
  for (const auto& r : capture.records()) {
    if (r.message == message) return true;
  }
  return false;
}

}  // namespace acp_test
