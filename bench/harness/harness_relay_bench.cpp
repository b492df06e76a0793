// Inbound event throughput of the relay task: 1 KB events from a loopback
// WebSocket through the task's loop, parse, verification on the blocking
// pool, de-duplication and delivery on the inbound channel, next to the same
// events read and verified alone (and verified alone), and the cost of one
// blocking-pool round trip by itself, alone and in bursts through a pool lane.
//
// Pinning: given one CPU (taskset -c 0 build/bench/harness_relay_bench)
// everything shares it, the loopback server's sending included. Given more
// (taskset -c 0,1 ...), the harness side (io thread, pool, verify-only)
// stays on the first and the server thread moves to the last, so that the
// socket figure is the harness's own one-core throughput. The socket
// benchmark also reports the CPU time it spent per event on the harness
// side (io thread plus pool, server excluded) and the rate that CPU time
// allows, which a loaded machine does not inflate as it does wall time, and
// apart the io thread's and the pool thread's CPU per event while the
// events come in.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "nostr/event.hpp"
#include "platform/net/http_server.hpp"
#include "platform/rt/rt_lane.hpp"
#include "tw_core/verification.hpp"
#include "tw_harness/relay/task.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = platform::rt;
namespace ws = platform::ws;
namespace hs = platform::http_server;
using namespace tw_harness::relay;

constexpr std::size_t kEvents = 2000;
const platform::uuid::Uuid kChannel = *platform::uuid::Uuid::parse("c0ffee00-0000-4000-8000-000000000000");

// kEvents signed events of about 1 KB, all different.
const std::vector<nostr::Event>& events() {
  static const std::vector<nostr::Event> all = [] {
    const auto key = nostr::SecretKey::generate();
    std::vector<nostr::Event> out;
    std::string content;
    while (content.size() < 420) content += "Line of chat text with \"quotes\" and a newline\n";
    for (std::size_t i = 0; i < kEvents; ++i) {
      nostr::UnsignedEvent u;
      u.created_at = 1'700'000'000 + i;
      u.kind = 9;
      u.tags = {{"h", kChannel.to_string()}, {"p", std::string(64, 'b')}, {"e", std::string(64, 'a'), "", "reply"}};
      u.content = content + std::to_string(i);
      out.push_back(nostr::sign_event(u, key));
    }
    return out;
  }();
  return all;
}

const std::vector<std::string>& frames() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back("[\"EVENT\",\"ch-" + kChannel.to_string() + "\"," + nostr::to_json(e) + "]");
    return out;
  }();
  return all;
}

// The CPUs this process may run on: the harness side takes the first, the
// server thread the last (the same one when there is only one).
struct Cpus {
  int first = -1;
  int last = -1;
};
Cpus allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  Cpus c;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return c;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) {
      if (c.first < 0) c.first = i;
      c.last = i;
    }
  return c;
}
void pin_this_thread(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}
const Cpus cpus = allowed_cpus();

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
// The server thread's CPU clock, published by its first session.
std::atomic<bool> server_clock_known{false};
clockid_t server_clock{};

// A WebSocket server that sends every frame to each client, then waits.
hs::ServerThread& server() {
  static hs::ServerThread s = [] {
    hs::Options o;
    o.on_websocket = [](hs::Request, hs::WsSession session) -> asio::awaitable<void> {
      if (!server_clock_known.load()) {
        pin_this_thread(cpus.last);
        pthread_getcpuclockid(pthread_self(), &server_clock);
        server_clock_known.store(true);
      }
      for (const auto& f : frames())
        if (!co_await session.send_text(f)) co_return;
      for (;;) {
        auto m = co_await session.read();
        if (!m) co_return;
      }
    };
    auto started = hs::ServerThread::start(std::move(o), [](hs::Request) -> asio::awaitable<hs::Response> {
      co_return hs::Response::accept_upgrade();
    });
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }();
  return s;
}

template <class Make>
auto run_io(Make make) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, make(), asio::use_future);
  io.run();
  return fut.get();
}

void BM_VerifyEventOnly(benchmark::State& state) {
  const auto& all = events();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tw_core::verification::verify_event(all[i]));
    i = (i + 1) % all.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyEventOnly);

// Reading one EVENT frame (the io thread's part besides the socket).
void BM_ParseEventFrame(benchmark::State& state) {
  const auto& all = frames();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_relay_message(all[i]));
    i = (i + 1) % all.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseEventFrame);

// The same frame through the plain EVENT reader the socket path tries first.
void BM_ReadPlainEventFrame(benchmark::State& state) {
  const auto& all = frames();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_plain_event_frame(all[i]));
    i = (i + 1) % all.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPlainEventFrame);

// One job of no work to the pool and back to the io thread.
void BM_PoolHop(benchmark::State& state) {
  rt::BlockingPool pool(1);
  run_io([&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto r = co_await pool.run([] { return 1; });
      benchmark::DoNotOptimize(r);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolHop)->UseRealTime();

// Empty jobs through a pool lane in bursts of 16, as the socket reader hands
// over frames: the hop's cost per item when a burst shares the wake-ups.
void BM_LaneHopInBursts(benchmark::State& state) {
  rt::BlockingPool pool(1);
  run_io([&]() -> asio::awaitable<void> {
    rt::PoolLane<int> lane(co_await asio::this_coro::executor, pool);
    std::vector<rt::PoolLane<int>::Ticket> burst;
    for (auto _ : state) {
      burst.clear();
      for (int i = 0; i < 16; ++i) burst.push_back(lane.submit([i] { return i; }));
      for (auto& t : burst) benchmark::DoNotOptimize(co_await t.get());
    }
  });
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_LaneHopInBursts)->UseRealTime();

// verify_event inside the pool job, awaited one at a time as the task does.
void BM_VerifyOnPool(benchmark::State& state) {
  rt::BlockingPool pool(1);
  const auto& all = events();
  run_io([&]() -> asio::awaitable<void> {
    std::size_t i = 0;
    for (auto _ : state) {
      auto r = co_await verify_on_pool(all[i], &pool);
      benchmark::DoNotOptimize(r);
      i = (i + 1) % all.size();
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyOnPool)->UseRealTime();

// The floor: each frame's event read (by the plain EVENT reader the socket
// path uses) and verified, on one thread, with nothing else around it.
void BM_ParseAndVerifyEvent(benchmark::State& state) {
  const auto& all = frames();
  std::size_t i = 0;
  for (auto _ : state) {
    auto read = read_plain_event_frame(all[i]);
    if (!read) throw std::runtime_error("frame not read");
    benchmark::DoNotOptimize(tw_core::verification::verify_event(read->event));
    i = (i + 1) % all.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndVerifyEvent);

// A pool thread's CPU clock.
clockid_t pool_thread_clock(rt::BlockingPool& pool) {
  clockid_t clock{};
  run_io([&]() -> asio::awaitable<void> {
    auto r = co_await pool.run([&] { return pthread_getcpuclockid(pthread_self(), &clock); });
    if (!r || *r != 0) throw std::runtime_error("pool thread clock not read");
  });
  return clock;
}

// Socket to inbound channel: each iteration runs the relay's background task
// (its loop, socket reader and handler) on a connection the server sends
// kEvents frames to, until all of them are on the inbound channel.
void BM_SocketToInboundChannel(benchmark::State& state) {
  rt::BlockingPool pool(1);
  const clockid_t pool_clock = pool_thread_clock(pool);
  const std::string url = "ws://127.0.0.1:" + std::to_string(server().port()) + "/";
  double harness_cpu = 0;
  double counted = 0;  // events whose harness CPU time is known
  double io_cpu = 0, pool_cpu = 0;
  for (auto _ : state) {
    const bool server_known = server_clock_known.load();
    const double process_before = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double server_before = server_known ? cpu_seconds(server_clock) : 0;
    const double seconds = run_io([&]() -> asio::awaitable<double> {
      auto exec = co_await asio::this_coro::executor;
      auto socket = co_await ws::Connection::connect(url);
      if (!socket) throw std::runtime_error(socket.error().message());
      auto [etx, erx] = rt::channel<EventItem>(4 * kEvents);
      auto [ctx_tx, ctx_rx] = rt::channel<nostr::Event>(1);
      auto [cmd_tx, cmd_rx] = rt::channel<RelayCommand>(1);
      Connected connected{std::move(*socket), {}};
      auto ctx = std::make_unique<TaskContext>(exec, std::move(connected), std::move(cmd_rx), std::move(etx),
                                               std::move(ctx_tx), url, std::string(64, 'b'),
                                               nostr::SecretKey::generate(), std::nullopt, ConnectEnv{}, &pool);
      // The channel's live subscription, as a written slot leaves it: the
      // events are taken as its own.
      const std::string sub = "ch-" + kChannel.to_string();
      BgState& st = ctx->state;
      st.channel_filters[kChannel] = ChannelFilter{std::vector<std::uint32_t>{9}, true};
      st.slots.push_back(BgState::LiveSlot{{kChannel}, sub, {{kChannel, 0}}, true});
      st.slot_of[kChannel] = 0;
      st.slot_by_sub[sub] = 0;
      const auto start = std::chrono::steady_clock::now();
      const double io_before = cpu_seconds(CLOCK_THREAD_CPUTIME_ID), pool_before = cpu_seconds(pool_clock);
      auto task = rt::spawn(exec, run_background_task(std::move(ctx)));
      // Taken as a consumer of the queue takes them: whatever is there at
      // each wake-up.
      for (std::size_t n = 0; n < kEvents;) {
        if (!co_await erx.recv()) throw std::runtime_error("the task ended early");
        for (++n; n < kEvents && erx.try_recv(); ++n) {
        }
      }
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      io_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - io_before;
      pool_cpu += cpu_seconds(pool_clock) - pool_before;
      (void)co_await cmd_tx.send(RelayCommand{RelayCommand::Shutdown{}});
      (void)co_await task.join();
      co_return took;
    });
    state.SetIterationTime(seconds);
    // The first run starts the server: its CPU is counted from the next one.
    if (server_known) {
      harness_cpu += (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_before) - (cpu_seconds(server_clock) - server_before);
      counted += kEvents;
    }
  }
  const double events = static_cast<double>(state.iterations() * kEvents);
  state.SetItemsProcessed(state.iterations() * kEvents);
  // Per event while the events came in: the io thread's CPU and the pool's.
  state.counters["io_cpu_us"] = io_cpu / events * 1e6;
  state.counters["pool_cpu_us"] = pool_cpu / events * 1e6;
  if (harness_cpu > 0 && counted > 0) {
    state.counters["harness_cpu_us"] = harness_cpu / counted * 1e6;
    state.counters["harness_cpu_rate"] = counted / harness_cpu;
  }
}
BENCHMARK(BM_SocketToInboundChannel)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The pool threads and the server thread inherit this; the server thread
  // then moves itself to the last CPU.
  pin_this_thread(cpus.first);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
