// Pool start-up with the scripted fake agent: slots filled one after another,
// agents that fail to start, a silent initialize, shutdown during start-up,
// and a respawn that starts a real replacement.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "../acp/memory_agent.hpp"
#include "../acp/test_util.hpp"
#include "platform/log.hpp"
#include "tw_harness/pool/pool.hpp"
#include "tw_harness/pool/respawn.hpp"
#include "tw_harness/pool/startup.hpp"

namespace {

using namespace std::chrono_literals;
using tw_harness::acp::json;
using tw_harness::pool::PoolStartup;
namespace asio = boost::asio;
namespace rt = platform::rt;
namespace fs = std::filesystem;

using acp_test::kFakeAgent;
using acp_test::logged;
using acp_test::run_real;

// Drives agent pool start-up, respawn and shutdown against real child processes, and checks by
// process id that the agents which should be stopped are gone. Each test gets its own temporary
// directory holding the fake agent's script and a pids directory with one entry per started
// process. startup() writes the script and returns settings pointing at it; the test runs a pool
// coroutine under run_real, then reads pids() to count what was started and waits for those
// processes to end. Entries outlive their processes, so a count covers the whole test, dead agents
// included.
class PoolStart : public ::testing::Test {
 protected:
  // A write to the pipe of an agent that has exited raises SIGPIPE, which by default ends the
  // whole test process. Ignored, the write fails with an error the client can report.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tw-pool-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // Created up front because pids() iterates it, and directory_iterator throws on a missing
    // directory; tests poll pids() before any agent may have started.
    fs::create_directory(dir / "pids");
  }
  void TearDown() override { fs::remove_all(dir); }

  // Works on a copy of the script so that pid_dir can be added for every test. The file name is
  // fixed, so a second call within one test would replace the script that the first settings point
  // at.
  PoolStartup startup(const json& script, std::uint32_t agents) {
    const fs::path path = dir / "script.json";
    json s = script;
    s["pid_dir"] = (dir / "pids").string();
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before an agent can open it.
    std::ofstream(path) << s.dump();
    PoolStartup p;
    p.agent_command = kFakeAgent;
    p.agent_args = {path.string()};
    p.agents = agents;
    p.model = "m1";
    return p;
  }
  // Directory order is unspecified, so use the result for counting or for checking every process,
  // not to tell which slot an entry belongs to.
  std::vector<std::string> pids() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "pids")) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path dir;
};

TEST_F(PoolStart, ReducedPoolWhenOneAgentFails) {
  platform::log::CaptureGuard capture;
  // The counter is a file because each agent is a separate process. Slots are filled in order, so
  // the second start, n = 2, is slot 1: it exits with code 1 while slots 0 and 2 come up. The
  // padded, capitalised name shows that it is stored trimmed and in lower case.
  auto settings = startup({{"initialize", {{"protocolVersion", 2}, {"agentInfo", {{"name", " Fake "}}}}},
                           {"on_start", json::array({{{"nth",
                                                       {{"counter", (dir / "count").string()},
                                                        {"n", 2},
                                                        {"then", json::array({{{"exit", 1}}})}}}}})}},
                          3);
  auto bus = tw_harness::observer::ObserverHandle::in_process();
  settings.observer = bus;
  run_real([&]() -> asio::awaitable<void> {
    auto slots = co_await tw_harness::pool::initialize_agent_slots(settings);
    // The CO_ forms are needed inside coroutines: gtest's own ASSERT macros use a plain return,
    // which a coroutine does not allow.
    CO_ASSERT_TRUE(slots);
    CO_ASSERT_EQ(slots->size(), 3u);
    EXPECT_TRUE((*slots)[0]);
    EXPECT_FALSE((*slots)[1]);
    CO_ASSERT_TRUE((*slots)[2]);
    const auto& agent = *(*slots)[2];
    EXPECT_EQ(agent.index, 2u);
    EXPECT_EQ(agent.name, "fake");
    EXPECT_EQ(agent.protocol_version, 2u);
    EXPECT_EQ(agent.desired_model, "m1");
    EXPECT_EQ(agent.client.agent_index(), 2u);
    for (auto& slot : *slots) {
      if (slot) co_await slot->client.shutdown();
    }
  });
  EXPECT_TRUE(logged(capture, "started 2/3 agents: continuing with reduced pool"));
  EXPECT_TRUE(logged(capture, "agent_pool_ready agents=2"));
  std::vector<std::uint64_t> initialized;
  for (const auto& e : bus.snapshot()) {
    if (e.kind == "agent_initialized") initialized.push_back(e.payload_value()["agentIndex"].get<std::uint64_t>());
  }
  // A failed slot keeps its place, so the third agent reports index 2 and is not moved down to 1.
  EXPECT_EQ(initialized, (std::vector<std::uint64_t>{0, 2}));
}

TEST_F(PoolStart, NoAgentStarts) {
  platform::log::CaptureGuard capture;
  auto settings = startup(json::object(), 3);
  // A path that does not exist makes the spawn itself fail, unlike the agent in the previous test
  // that starts and then exits.
  settings.agent_command = (dir / "missing").string();
  run_real([&]() -> asio::awaitable<void> {
    auto slots = co_await tw_harness::pool::initialize_agent_slots(settings);
    CO_ASSERT_FALSE(slots);
    EXPECT_EQ(slots.error(), "all 3 agents failed to start: cannot continue");
  });
  EXPECT_TRUE(logged(capture, "agent failed to spawn: IO error: No such file or directory (os error 2)"));
}

// The limit runs out on the clients' clock once the agent is up and waits
// for its answer, however long a loaded machine takes to start it.
TEST_F(PoolStart, SilentInitializeTimesOutAndTheProcessIsGone) {
  platform::log::CaptureGuard capture;
  auto settings = startup({{"methods", {{"initialize", {{"silent", true}}}}}}, 1);
  settings.init_timeout = 300ms;
  rt::ManualClock clock;
  // The clients measure the init limit on this clock, which moves only when the test advances it.
  // The 60 s guard below uses the steady clock, so it still ends the wait if no agent appears.
  settings.client_options.clock = &clock;
  run_real([&]() -> asio::awaitable<void> {
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          const auto limit = std::chrono::steady_clock::now() + 60s;
          // Both conditions matter: the pid entry shows the process is up, and a pending deadline
          // shows the limit is already being timed. Advancing earlier would leave a deadline set
          // afterwards 300 ms ahead of a clock that no longer moves.
          while ((pids().empty() || !clock.next_deadline()) && std::chrono::steady_clock::now() < limit)
            co_await rt::real_clock().sleep_for(10ms);
          clock.advance(settings.init_timeout);
        },
        asio::detached);
    auto slots = co_await tw_harness::pool::initialize_agent_slots(settings);
    CO_ASSERT_FALSE(slots);
    EXPECT_EQ(slots.error(), "all 1 agents failed to start: cannot continue");
  });
  EXPECT_TRUE(logged(capture, "agent timed out during init (300ms)"));
  ASSERT_EQ(pids().size(), 1u);
  EXPECT_TRUE(acp_test::wait_gone(std::stol(pids()[0]), true));
}

TEST_F(PoolStart, ShutdownDuringTheThirdInitializeStopsEveryAgent) {
  // Only the third start stops reading, so the first two agents are fully initialized when the
  // shutdown arrives and must be stopped as well.
  auto settings = startup({{"on_start", json::array({{{"nth",
                                                      {{"counter", (dir / "count").string()},
                                                       {"n", 3},
                                                       {"then", json::array({{{"stop_reading", true}}})}}}}})}},
                          3);
  auto [shutdown_tx, shutdown_rx] = rt::watch(false);
  run_real([&]() -> asio::awaitable<void> {
    // The owner shuts down once the third agent is waiting for its initialize.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          const auto limit = std::chrono::steady_clock::now() + 60s;
          while (pids().size() < 3 && std::chrono::steady_clock::now() < limit)
            co_await rt::real_clock().sleep_for(10ms);
          shutdown_tx.send(true);
        },
        asio::detached);
    auto slots = co_await tw_harness::pool::initialize_agent_slots(settings, &shutdown_rx);
    CO_ASSERT_FALSE(slots);
    // The cancellation has its own error, distinct from the one for agents that all failed to
    // start.
    EXPECT_EQ(slots.error(), "pool initialization cancelled by shutdown");
  });
  ASSERT_EQ(pids().size(), 3u) << "the third agent to start within 60 s";
  for (const auto& pid : pids()) EXPECT_TRUE(acp_test::wait_gone(std::stol(pid), true)) << pid;
}

// The service stops a start-up from outside (it aborts the start-up's task)
// in the same turn as the shutdown signal the start-up waits on: the
// start-up's frame unwinds at once, while the initialize it aborted is still
// ending and reading its client. That client must outlive the initialize
// (the sanitized build sees the read after free otherwise), and the agent
// is still stopped. The stop comes after 0 to 7 turns of the loop, so that
// some case finds the initialize's line still being written.
TEST_F(PoolStart, AStartUpAbortedWithItsShutdownLeavesItsInitializeAClient) {
  auto settings = startup({{"methods", {{"initialize", {{"silent", true}}}}}}, 1);
  constexpr int kCases = 8;
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int turns = 0; turns < kCases; ++turns) {
      auto [shutdown_tx, shutdown_rx] = rt::watch(false);
      auto start = rt::spawn(ex, tw_harness::pool::initialize_agent_slots(settings, &shutdown_rx));
      // Each post puts the rest of this coroutine behind the work already queued, giving the
      // start-up one more turn. With turns = 0 the stop comes before any such turn.
      for (int i = 0; i < turns; ++i) co_await asio::post(ex, asio::use_awaitable);
      shutdown_tx.send(true);
      co_await start.abort();
      auto joined = co_await start.join();
      EXPECT_FALSE(joined) << turns;
      // The aborted initialize ends on the next turns, with its client.
      co_await rt::real_clock().sleep_for(100ms);
    }
  });
  const auto started = pids();
  // An upper bound only, since an early abort can come before the agent has started or recorded
  // its pid.
  EXPECT_LE(started.size(), static_cast<std::size_t>(kCases));
  for (const auto& pid : started) EXPECT_TRUE(acp_test::wait_gone(std::stol(pid), true)) << pid;
}

TEST_F(PoolStart, RespawnStartsAReplacement) {
  auto settings = startup({{"initialize", {{"agentInfo", {{"name", "Fake"}}}}}}, 1);
  tw_harness::pool::RespawnSettings respawn;
  respawn.agent_command = settings.agent_command;
  respawn.agent_args = settings.agent_args;
  auto [tx, rx] = rt::channel<tw_harness::pool::RespawnResult>(1);
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    rt::TaskSet<void> background(ex);
    auto dead_client = tw_harness::acp::AcpClient::spawn(ex, kFakeAgent, settings.agent_args, {}, false);
    CO_ASSERT_TRUE(dead_client);
    // Read the pid now, because the client is moved into the OwnedAgent on the next line.
    const std::string dead_pid = std::to_string(dead_client->pid());
    tw_harness::pool::OwnedAgent dead{.client = std::move(*dead_client), .name = "fake", .index = 0};
    tw_harness::pool::SlotCircuit circuit;
    CO_ASSERT_TRUE(tw_harness::pool::spawn_respawn_task(std::move(dead), respawn, circuit, tx, background, std::nullopt));
    auto result = co_await rx.recv();
    CO_ASSERT_TRUE(result);
    CO_ASSERT_TRUE(result->result);
    EXPECT_EQ(result->slot, 0u);
    EXPECT_EQ(result->result->name, "fake");
    // The old process was still running when it was handed over, so this shows that the respawn
    // stops it as well as starting a new one.
    EXPECT_TRUE(acp_test::wait_gone(std::stol(dead_pid), true));
    co_await result->result->client.shutdown();
  });
}

TEST_F(PoolStart, ShutdownAbortsTheTurnAndKillsEveryAgent) {
  // Every agent leaves a grandchild in its process group.
  auto settings = startup({{"grandchild", (dir / "grandchild.pid").string()}}, 3);
  run_real([&]() -> asio::awaitable<void> {
    auto pool = co_await tw_harness::pool::initialize_agent_pool(settings);
    CO_ASSERT_TRUE(pool);
    // Slot 1's agent is out on a turn that never ends.
    std::optional<tw_harness::pool::OwnedAgent> out = std::move(pool->slots[1]);
    // Moving out of an optional leaves it engaged with a moved-from agent; the reset is what makes
    // the slot count as empty.
    pool->slots[1].reset();
    bool turn_finished = false;
    tw_harness::pool::TaskMeta meta;
    meta.slot = 1;
    // The agent and the flag are passed as parameters, which live in the coroutine frame. Captures
    // would live in the temporary lambda and dangle once this statement ends.
    pool->spawn_task(
        [](std::optional<tw_harness::pool::OwnedAgent> agent, bool& finished) -> asio::awaitable<void> {
          co_await rt::real_clock().sleep_for(3600s);
          finished = true;
          (void)agent;
        }(std::move(out), turn_finished),
        std::move(meta));
    co_await tw_harness::pool::shutdown_agent_pool(*pool);
    EXPECT_FALSE(turn_finished);
    EXPECT_TRUE(pool->tasks->empty());
    EXPECT_FALSE(pool->result_rx_try_recv());
    for (const auto& slot : pool->slots) EXPECT_FALSE(slot);
  });
  // Three agents and one grandchild each.
  ASSERT_EQ(pids().size(), 6u);
  for (const auto& pid : pids()) EXPECT_TRUE(acp_test::wait_gone(std::stol(pid), true)) << pid;
}

TEST_F(PoolStart, ReturningIntoAnOccupiedSlotKillsTheOccupant) {
  auto settings = startup(json::object(), 2);
  run_real([&]() -> asio::awaitable<void> {
    auto pool = co_await tw_harness::pool::initialize_agent_pool(settings);
    CO_ASSERT_TRUE(pool);
    const std::string occupant = std::to_string(pool->slots[0]->client.pid());
    tw_harness::pool::OwnedAgent second = std::move(*pool->slots[1]);
    pool->slots[1].reset();
    // The index decides which slot the agent returns to, here the one still occupied.
    second.index = 0;
    pool->return_agent(std::move(second));
    // Checked before the pool shutdown, which would otherwise stop the occupant itself and hide a
    // missing kill.
    EXPECT_TRUE(acp_test::wait_gone(std::stol(occupant), false));
    co_await tw_harness::pool::shutdown_agent_pool(*pool);
  });
}

TEST_F(PoolStart, WakeResultNobodyTakesShutsThePoolDown) {
  auto settings = startup(json::object(), 2);
  run_real([&]() -> asio::awaitable<void> {
    auto [wake_tx, wake_rx] = rt::channel<tw_harness::pool::WakeResult>(1);
    // Dropping the receiver closes the channel, so the finished pool cannot be delivered and
    // wake_task has to stop its two agents.
    wake_rx = {};  // the main loop is gone
    auto [shutdown_tx, shutdown_rx] = rt::watch(false);
    co_await tw_harness::pool::wake_task(1, settings, shutdown_rx, wake_tx);
  });
  ASSERT_EQ(pids().size(), 2u);
  for (const auto& pid : pids()) EXPECT_TRUE(acp_test::wait_gone(std::stol(pid), false)) << pid;
}

TEST_F(PoolStart, RepeatedCrashesLeaveNoProcess) {
  auto settings = startup(json::object(), 1);
  tw_harness::pool::RespawnSettings respawn;
  respawn.agent_command = settings.agent_command;
  respawn.agent_args = settings.agent_args;
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto slots = co_await tw_harness::pool::initialize_agent_slots(settings);
    CO_ASSERT_TRUE(slots);
    auto [tx, rx] = rt::channel<tw_harness::pool::RespawnResult>(1);
    rt::TaskSet<void> background(ex);
    // Declared outside the loop because the circuit counts crashes across respawns; a fresh one
    // per crash would not open.
    tw_harness::pool::SlotCircuit circuit;
    // With a single agent, a successful result means slot 0 is filled, since a start-up in which
    // all agents fail returns an error.
    tw_harness::pool::OwnedAgent current = std::move(*(*slots)[0]);
    // Two crashes respawn (after about 1 s and 2 s); the third opens the circuit.
    for (int crash = 0; crash < 3; ++crash) {
      const bool started =
          tw_harness::pool::spawn_respawn_task(std::move(current), respawn, circuit, tx, background, std::nullopt);
      if (crash == 2) {
        EXPECT_FALSE(started);
        break;
      }
      CO_ASSERT_TRUE(started);
      auto result = co_await rx.recv();
      CO_ASSERT_TRUE(result);
      CO_ASSERT_TRUE(result->result);
      current = tw_harness::pool::make_owned_agent(std::move(*result->result), 0, std::nullopt, std::nullopt);
    }
    co_await background.shutdown();
  });
  // The first agent and two replacements. The third crash starts nothing, yet the agent handed
  // over with it must still be stopped.
  ASSERT_EQ(pids().size(), 3u);
  for (const auto& pid : pids()) EXPECT_TRUE(acp_test::wait_gone(std::stol(pid), true)) << pid;
}

TEST_F(PoolStart, RespawnIntoAFullChannelKillsTheNewAgent) {
  platform::log::CaptureGuard capture;
  auto settings = startup(json::object(), 1);
  tw_harness::pool::RespawnSettings respawn;
  respawn.agent_command = settings.agent_command;
  respawn.agent_args = settings.agent_args;
  run_real([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto slots = co_await tw_harness::pool::initialize_agent_slots(settings);
    CO_ASSERT_TRUE(slots);
    // Capacity one, used up by the entry for slot 5 sent next. Keeping rx alive and unread makes
    // the channel full, not closed, when the respawn delivers.
    auto [tx, rx] = rt::channel<tw_harness::pool::RespawnResult>(1);
    (void)tx.try_send(tw_harness::pool::RespawnResult{5, std::unexpected(std::string("occupying"))});
    rt::TaskSet<void> background(ex);
    tw_harness::pool::SlotCircuit circuit;
    CO_ASSERT_TRUE(tw_harness::pool::spawn_respawn_task(std::move(*(*slots)[0]), respawn, circuit, tx, background,
                                                        std::nullopt));
    // No result can arrive through rx for this respawn, so the test waits for the background task
    // itself to finish.
    auto done = co_await background.join_next();
    CO_ASSERT_TRUE(done);
  });
  EXPECT_TRUE(acp_test::logged(capture, "respawn result channel full or closed: no available capacity"));
  ASSERT_EQ(pids().size(), 2u);  // the dead agent and its replacement
  for (const auto& pid : pids()) EXPECT_TRUE(acp_test::wait_gone(std::stol(pid), false)) << pid;
}

}  // namespace
