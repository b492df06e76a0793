// The server over an in-memory stream: refused messages are answered and
// serving goes on; long tool work leaves the io thread free; a cancelled
// str_replace never writes.
#include "support/channel_source.hpp"
#include "support/co_assert.hpp"
#include "test_util.hpp"
#include "platform/scrub.hpp"
#include "tw_dev_mcp/server/mcp.hpp"
#include "tw_dev_mcp/server/server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

namespace tw_dev_mcp {
namespace {

namespace rt = platform::rt;
namespace jr = platform::jsonrpc;
using nlohmann::json;
using namespace std::chrono_literals;

class LineCollector final : public jr::ByteSink {
 public:
  boost::asio::awaitable<std::error_code> write_all(std::string_view data) override {
    lines.push_back(json::parse(data.substr(0, data.size() - 1)));
    co_return std::error_code{};
  }
  std::vector<json> lines;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n";

std::string ping(int id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})" "\n"; }

std::string tool_call(const json& id, const std::string& name, const json& arguments) {
  json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
  return m.dump() + "\n";
}

// The position of the answer to `id` among the written lines, waiting for it
// (bounded by the steady clock, at many times what an answer takes on a
// loaded machine).
rt::Task<std::optional<std::size_t>> answer_index(const LineCollector& out, const json& id,
                                                  std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  auto ex = co_await boost::asio::this_coro::executor;
  for (;;) {
    for (std::size_t i = 0; i < out.lines.size(); ++i) {
      if (out.lines[i].contains("id") && out.lines[i]["id"] == id) co_return i;
    }
    if (std::chrono::steady_clock::now() > until) co_return std::nullopt;
    boost::asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

// Serves `server` beside `drive`, which gets the input's sending end
// (dropping it ends the input); returns once the server and every job have
// ended, with what serving returned.
template <class Drive>
std::optional<std::expected<void, IoError>> serve_beside(std::unique_ptr<DevMcp> server, jr::ByteSink& out,
                                                         Drive drive, ServeOptions options = {}) {
  boost::asio::io_context io(1);
  auto [tx, rx] = rt::channel<std::string>(64);
  tw_test::ChannelSource source(std::move(rx));
  std::optional<std::expected<void, IoError>> served;
  boost::asio::co_spawn(io, serve(std::move(server), source, out, options),
                        [&](std::exception_ptr e, std::expected<void, IoError> r) {
                          if (e) std::rethrow_exception(e);
                          served = std::move(r);
                        });
  boost::asio::co_spawn(
      io,
      [](Drive d, rt::Sender<std::string> tx) -> rt::Task<void> {
        co_await tx.send(kInitialize);
        co_await d(tx);
      }(std::move(drive), std::move(tx)),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return served;
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override { server = std::make_unique<DevMcp>(testing::make_state(dir.path())); }

  // Serves beside `drive` (see serve_beside).
  template <class Drive>
  void run(Drive drive, ServeOptions options = {}) {
    auto served = serve_beside(std::move(server), out, std::move(drive), options);
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->has_value()) << (served->has_value() ? "" : served->error().debug());
  }

  platform::fs::TempDir dir = testing::temp_dir();
  std::unique_ptr<DevMcp> server;
  LineCollector out;
};

TEST_F(ServeTest, RefusedMessagesAreAnsweredAndServingGoesOn) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  struct Case {
    const char* name;
    std::string line;
    json id;             // the answer's id
    std::string prefix;  // of its message
  } cases[] = {
      {"too deep, id first",
       R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"todo","arguments":{"todos":)" + deep + "}}}",
       7, "jsonrpc: parse: recursion limit exceeded"},
      // The order the official SDK writes: the id after the params.
      {"too deep, id last",
       R"({"method":"tools/call","params":{"name":"todo","arguments":{"todos":)" + deep +
           R"(}},"jsonrpc":"2.0","id":"x8"})",
       "x8", "jsonrpc: parse: recursion limit exceeded"},
      {"too deep, a notification", R"({"jsonrpc":"2.0","method":"notifications/x","params":)" + deep + "}", nullptr,
       "jsonrpc: parse: recursion limit exceeded"},
      // A method that is not a string still makes it a request to answer.
      {"too deep, a method that is not a string", R"({"jsonrpc":"2.0","id":11,"method":5,"params":)" + deep + "}", 11,
       "jsonrpc: parse: recursion limit exceeded"},
      {"too long", R"({"jsonrpc":"2.0","id":9,"method":"ping","params":{"pad":")" + std::string(5000, 'a') + "\"}}",
       nullptr, "jsonrpc: parse: io: line exceeds max (4096 bytes)"},
      {"not UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"ping\",\"params\":{\"a\":\"\xff\"}}", nullptr,
       "jsonrpc: parse: io: frame contains invalid UTF-8"},
  };
  ServeOptions options;
  options.max_line_bytes = 4096;
  run(
      [&](rt::Sender<std::string>& tx) -> rt::Task<void> {
        const json init_id = 0;
        CO_ASSERT_TRUE((co_await answer_index(out, init_id)).has_value());
        int next_ping = 100;
        for (const auto& c : cases) {
          out.lines.clear();
          // Sent in pieces, as a pipe delivers a long line.
          std::string_view text = c.line;
          for (std::size_t at = 0; at < text.size(); at += 1000) co_await tx.send(std::string(text.substr(at, 1000)));
          std::string next = "\n" + ping(next_ping);
          co_await tx.send(std::move(next));
          const json ping_id = next_ping;
          auto pinged = co_await answer_index(out, ping_id);
          CO_ASSERT_TRUE(pinged.has_value());
          CO_ASSERT_EQ(out.lines.size(), 2u);
          const json& refused = out.lines[0];
          EXPECT_EQ(refused["id"], c.id) << c.name;
          EXPECT_EQ(refused["error"]["code"], -32700) << c.name;
          EXPECT_TRUE(refused["error"]["message"].get<std::string>().starts_with(c.prefix))
              << c.name << ": " << refused;
          EXPECT_EQ(out.lines[1]["result"], json::object()) << c.name;
          ++next_ping;
        }
      },
      options);
}

// A str_replace whose job is held (standing for a long search) does not
// hold the server: a ping sent after it is answered first.
TEST_F(ServeTest, PingIsAnsweredWhileStrReplaceRuns) {
  testing::write_file(dir.path() / "f.txt", "hello world\n");
  std::promise<void> release;
  auto released = release.get_future().share();
  // Held until released; the bound outlasts answer_index's wait, so a ping
  // slow on a loaded machine never lets the edit through first.
  server->set_before_write([released] { (void)released.wait_for(60s); });
  const std::string call = tool_call(1, "str_replace", {{"path", "f.txt"}, {"old_str", "world"}, {"new_str", "there"}});
  run([&](rt::Sender<std::string>& tx) -> rt::Task<void> {
    co_await tx.send(call);
    co_await tx.send(ping(2));
    const json ping_id = 2, call_id = 1;
    auto pinged = co_await answer_index(out, ping_id);
    release.set_value();
    auto replaced = co_await answer_index(out, call_id);
    CO_ASSERT_TRUE(pinged.has_value());
    CO_ASSERT_TRUE(replaced.has_value());
    EXPECT_LT(*pinged, *replaced);
    EXPECT_EQ(out.lines[*replaced]["result"]["isError"], false) << out.lines[*replaced];
  });
  EXPECT_EQ(testing::read_whole(dir.path() / "f.txt"), "hello there\n");
}

// Cancelled while its job runs: answered as cancelled, and the file stays
// as it was after the job has ended.
TEST_F(ServeTest, CancelledStrReplaceNeverWrites) {
  testing::write_file(dir.path() / "f.txt", "hello world\n");
  std::promise<void> release;
  auto released = release.get_future().share();
  server->set_before_write([released] { (void)released.wait_for(60s); });
  const std::string call =
      tool_call("c1", "str_replace", {{"path", "f.txt"}, {"old_str", "world"}, {"new_str", "there"}});
  const std::string cancel =
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1"}})" "\n";
  const json id = "c1";
  run([&](rt::Sender<std::string>& tx) -> rt::Task<void> {
    co_await tx.send(call);
    co_await tx.send(cancel);
    auto answered = co_await answer_index(out, id);
    release.set_value();
    CO_ASSERT_TRUE(answered.has_value());
    const json& r = out.lines[*answered]["result"];
    EXPECT_EQ(r["isError"], true);
    EXPECT_EQ(r["content"][0]["text"], "cancelled");
  });
  // run() returns only after the blocking job has ended.
  EXPECT_EQ(testing::read_whole(dir.path() / "f.txt"), "hello world\n");
}

// A round of str_replace calls on one file, arriving together in one write
// as a model's parallel calls do: every call answered as made has its edit
// in the file, and no line is torn. The other name of a hard-linked file
// keeps the old text (the file is replaced by a rename, as `sed -i` does).
TEST_F(ServeTest, OverlappingEditsOfOneFileAreAllKept) {
  struct Case {
    const char* name;
    int calls;
    bool replace_all;
    bool hard_link;
  } cases[] = {
      {"2 distinct", 2, false, false},  {"4 distinct", 4, false, false},   {"10 distinct", 10, false, false},
      {"4 replace_all", 4, true, false}, {"10 replace_all", 10, true, false}, {"4 hard-linked", 4, false, true},
  };
  constexpr int kRuns = 10;
  auto token = [](int i, const char* state) { return fmt::format("token_{:02}_{}", i, state); };
  run([&](rt::Sender<std::string>& tx) -> rt::Task<void> {
    const json init_id = 0;
    CO_ASSERT_TRUE((co_await answer_index(out, init_id)).has_value());
    int next_id = 1;
    for (const auto& c : cases) {
      // A few hundred bytes: each call's token on lines of its own, twice
      // for replace_all.
      std::string text = "first line\n";
      for (int copy = 0; copy < (c.replace_all ? 2 : 1); ++copy) {
        for (int i = 0; i < c.calls; ++i) text += "a " + token(i, "old") + " here\n";
      }
      text += "last line\n";
      for (int r = 0; r < kRuns; ++r) {
        std::error_code ignored;
        std::filesystem::remove(dir.path() / "f.txt", ignored);
        std::filesystem::remove(dir.path() / "other.txt", ignored);
        testing::write_file(dir.path() / "f.txt", text);
        if (c.hard_link) std::filesystem::create_hard_link(dir.path() / "f.txt", dir.path() / "other.txt");
        std::string round;
        std::vector<json> ids;
        for (int i = 0; i < c.calls; ++i) {
          ids.push_back(next_id);
          round += tool_call(next_id++, "str_replace",
                             {{"path", "f.txt"},
                              {"old_str", token(i, "old")},
                              {"new_str", token(i, "new")},
                              {"replace_all", c.replace_all}});
        }
        co_await tx.send(std::move(round));
        std::vector<bool> made(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
          auto at = co_await answer_index(out, ids[i]);
          CO_ASSERT_TRUE(at.has_value());
          made[i] = out.lines[*at].contains("result") && out.lines[*at]["result"]["isError"] == false;
        }
        const std::string final_text = testing::read_whole(dir.path() / "f.txt");
        for (int i = 0; i < c.calls; ++i) {
          EXPECT_TRUE(made[i]) << c.name << " run " << r << " call " << i;
          EXPECT_EQ(final_text.find(token(i, "old")), std::string::npos) << c.name << " run " << r << " call " << i;
          EXPECT_NE(final_text.find(token(i, "new")), std::string::npos) << c.name << " run " << r << " call " << i;
        }
        if (c.hard_link) {
          EXPECT_EQ(testing::read_whole(dir.path() / "other.txt"), text) << c.name;
        }
        out.lines.clear();
      }
    }
  });
  // No temporary file left beside the edited one.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  }
}

// Jobs held in a hook in the order they reach it: the n-th goes on once
// `allow(n)` was called (bounded, so a failing run still ends).
struct HeldJobs {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<int> arrived = 0;
  int allowed = 0;

  void hook() {
    std::unique_lock lock(mutex);
    const int mine = ++arrived;
    changed.wait_for(lock, 60s, [&] { return allowed >= mine; });
  }
  void allow(int n) {
    std::lock_guard lock(mutex);
    allowed = n;
    changed.notify_all();
  }
  // Waits on the io thread's timer until `n` jobs have arrived.
  rt::Task<bool> until_arrived(int n) {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (arrived.load() < n) {
      if (std::chrono::steady_clock::now() > until) co_return false;
      boost::asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
  }
};

// Each edit renames a new file into place, so the file's inode changes
// under calls still waiting for their turn. A call that waited since before
// the first edit and a call that came after it still take turns: three
// edits, all kept.
TEST_F(ServeTest, EditsTakeTurnsAcrossTheNewFileEachEditMakes) {
  testing::write_file(dir.path() / "f.txt", "one two three\n");
  auto held = std::make_shared<HeldJobs>();
  server->set_before_write([held] { held->hook(); });
  const std::string first = tool_call(1, "str_replace", {{"path", "f.txt"}, {"old_str", "one"}, {"new_str", "1"}});
  const std::string second = tool_call(2, "str_replace", {{"path", "f.txt"}, {"old_str", "two"}, {"new_str", "2"}});
  const std::string third = tool_call(3, "str_replace", {{"path", "f.txt"}, {"old_str", "three"}, {"new_str", "3"}});
  run([&](rt::Sender<std::string>& tx) -> rt::Task<void> {
    // The first edit is held before its write; the second lines up for the
    // file as it was.
    co_await tx.send(first);
    CO_ASSERT_TRUE(co_await held->until_arrived(1));
    co_await tx.send(second + ping(10));
    const json ping10 = 10, ping11 = 11, id1 = 1, id2 = 2, id3 = 3;
    CO_ASSERT_TRUE((co_await answer_index(out, ping10)).has_value());
    // The first edit is written (a new file); the second now runs, held
    // before its write, and the third comes.
    held->allow(1);
    CO_ASSERT_TRUE((co_await answer_index(out, id1)).has_value());
    CO_ASSERT_TRUE(co_await held->until_arrived(2));
    co_await tx.send(third + ping(11));
    CO_ASSERT_TRUE((co_await answer_index(out, ping11)).has_value());
    held->allow(3);
    auto second_answer = co_await answer_index(out, id2);
    auto third_answer = co_await answer_index(out, id3);
    CO_ASSERT_TRUE(second_answer.has_value());
    CO_ASSERT_TRUE(third_answer.has_value());
    EXPECT_EQ(out.lines[*second_answer]["result"]["isError"], false) << out.lines[*second_answer];
    EXPECT_EQ(out.lines[*third_answer]["result"]["isError"], false) << out.lines[*third_answer];
  });
  EXPECT_EQ(testing::read_whole(dir.path() / "f.txt"), "1 2 3\n");
}

// File accesses held in the file-access hook, standing for a file system
// that does not answer: an access of a path starting with "stuck" waits
// until released (bounded, so a failing run still ends).
struct StuckFiles {
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  bool released = false;

  void access(const std::string& path) {
    if (!path.starts_with("stuck")) return;
    std::unique_lock lock(mutex);
    ++arrived;
    changed.notify_all();
    changed.wait_for(lock, 60s, [&] { return released; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  bool held() {
    std::lock_guard lock(mutex);
    return !released;
  }
  // Waits on the io thread's timer until `n` accesses are held.
  rt::Task<bool> until_held(int n) {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        if (arrived >= n) co_return true;
      }
      if (std::chrono::steady_clock::now() > until) co_return false;
      boost::asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  }
};

std::string cancel_of(const json& id) {
  json m = {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}};
  return m.dump() + "\n";
}

// A str_replace whose file access does not return (its turn's key or its
// read) holds its own call only: pings, todo, reads and edits of other
// files are answered meanwhile, a cancel of it or of a stuck read_file is
// answered at once, and the stuck file is never written, even once its
// access comes back.
TEST_F(ServeTest, StuckFileAccessHoldsOnlyItsOwnCall) {
  testing::write_file(dir.path() / "stuck.txt", "hello world\n");
  testing::write_file(dir.path() / "f.txt", "hello world\n");
  testing::write_file(dir.path() / "r.txt", "one\ntwo\n");
  auto stuck = std::make_shared<StuckFiles>();
  server->set_before_file_access([stuck](const std::string& path) { stuck->access(path); });
  const std::string stuck_edit =
      tool_call(1, "str_replace", {{"path", "stuck.txt"}, {"old_str", "world"}, {"new_str", "there"}});
  const std::string small_calls = ping(2) + tool_call(3, "todo", json::object()) +
                                  tool_call(4, "read_file", {{"path", "r.txt"}}) +
                                  tool_call(5, "str_replace", {{"path", "f.txt"}, {"old_str", "world"}, {"new_str", "there"}}) +
                                  tool_call(6, "read_file", {{"path", "stuck.txt"}});
  const std::string cancels = cancel_of(6) + cancel_of(1);
  run([&](rt::Sender<std::string>& tx) -> rt::Task<void> {
    co_await tx.send(stuck_edit);
    CO_ASSERT_TRUE(co_await stuck->until_held(1));
    co_await tx.send(small_calls);
    for (int id = 2; id <= 5; ++id) {
      const json answer_id = id;
      auto at = co_await answer_index(out, answer_id, 60s);
      EXPECT_TRUE(at.has_value()) << "call " << id << " not answered while a file access was stuck";
      CO_ASSERT_TRUE(at.has_value());
      const json& m = out.lines[*at];
      EXPECT_TRUE(m.contains("result")) << m;
      if (id > 2) {
        EXPECT_EQ(m["result"]["isError"], false) << m;
      }
    }
    CO_ASSERT_TRUE(co_await stuck->until_held(2));
    co_await tx.send(cancels);
    for (int id : {6, 1}) {
      const json answer_id = id;
      auto at = co_await answer_index(out, answer_id, 60s);
      EXPECT_TRUE(at.has_value()) << "cancel of stuck call " << id << " not answered";
      CO_ASSERT_TRUE(at.has_value());
      EXPECT_EQ(out.lines[*at]["result"]["content"][0]["text"], "cancelled") << out.lines[*at];
    }
    EXPECT_TRUE(stuck->held()) << "answered only once the stuck accesses came back";
    stuck->release();
  });
  // run() returns only after the jobs have ended.
  EXPECT_EQ(testing::read_whole(dir.path() / "stuck.txt"), "hello world\n");
  EXPECT_EQ(testing::read_whole(dir.path() / "f.txt"), "hello there\n");
}

// An edit cancelled while its read is stuck, holding the file's turn, gives
// the turn up at once: the next edit of that file goes ahead (here its
// access answers), and the stuck one, once its read comes back, writes
// nothing over it. An edit cancelled while it waits for the turn is
// answered at once too.
TEST_F(ServeTest, CancelledStuckEditGivesItsTurnUp) {
  testing::write_file(dir.path() / "stuck.txt", "one two three\n");
  // Only the first edit's read (its second access, after its turn's key) is stuck.
  struct FirstRead {
    StuckFiles stuck;
    std::atomic<int> accesses = 0;
  };
  auto first = std::make_shared<FirstRead>();
  server->set_before_file_access([first](const std::string& path) {
    if (++first->accesses == 2) first->stuck.access(path);
  });
  const std::string edit1 = tool_call(1, "str_replace", {{"path", "stuck.txt"}, {"old_str", "one"}, {"new_str", "1"}});
  const std::string edit2 = tool_call(2, "str_replace", {{"path", "stuck.txt"}, {"old_str", "two"}, {"new_str", "2"}});
  const std::string edit3 = tool_call(3, "str_replace", {{"path", "stuck.txt"}, {"old_str", "three"}, {"new_str", "3"}});
  run([&](rt::Sender<std::string>& tx) -> rt::Task<void> {
    co_await tx.send(edit1);
    CO_ASSERT_TRUE(co_await first->stuck.until_held(1));
    // The second waits for the turn; cancelled there, answered at once.
    co_await tx.send(edit2 + ping(10));
    const json ping_id = 10, id1 = 1, id2 = 2, id3 = 3;
    CO_ASSERT_TRUE((co_await answer_index(out, ping_id, 60s)).has_value());
    co_await tx.send(cancel_of(2));
    auto second = co_await answer_index(out, id2, 60s);
    CO_ASSERT_TRUE(second.has_value());
    EXPECT_EQ(out.lines[*second]["result"]["content"][0]["text"], "cancelled");
    // The first, cancelled in its stuck read, gives the turn to the third.
    co_await tx.send(cancel_of(1) + edit3);
    auto cancelled = co_await answer_index(out, id1, 60s);
    auto third = co_await answer_index(out, id3, 60s);
    CO_ASSERT_TRUE(cancelled.has_value());
    EXPECT_TRUE(third.has_value()) << "the next edit of the file waited for the stuck one";
    CO_ASSERT_TRUE(third.has_value());
    EXPECT_EQ(out.lines[*cancelled]["result"]["content"][0]["text"], "cancelled");
    EXPECT_EQ(out.lines[*third]["result"]["isError"], false) << out.lines[*third];
    EXPECT_TRUE(first->stuck.held());
    first->stuck.release();
  });
  EXPECT_EQ(testing::read_whole(dir.path() / "stuck.txt"), "one two 3\n");
}

// Runs `body` in a process of its own (a death test's child), limited to one
// CPU before anything starts a pool thread, as `taskset -c N` would start the
// server: the blocking pool then keeps its fewest threads. `body` serves in
// `dir`, where edit.txt reads "hello world\n", and returns what failed.
// Ends the process: 0 when nothing did and the edit was made, 1 with the
// reason on stderr.
[[noreturn]] void on_one_cpu(const std::function<std::string(const std::filesystem::path& dir)>& body) {
  int status = 1;
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "sched_getaffinity failed\n");
      std::_Exit(2);
    }
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
      std::fprintf(stderr, "sched_setaffinity failed\n");
      std::_Exit(2);
    }
    if (rt::default_blocking_pool().threads() != 2) {
      std::fprintf(stderr, "the blocking pool was made before the CPUs were limited\n");
      std::_Exit(2);
    }
    auto dir = testing::temp_dir();
    testing::write_file(dir.path() / "edit.txt", "hello world\n");
    std::string failure = body(dir.path());
    if (failure.empty() && testing::read_whole(dir.path() / "edit.txt") != "hello there\n") failure = "edit not made";
    if (failure.empty()) {
      status = 0;
    } else {
      std::fprintf(stderr, "%s\n", failure.c_str());
    }
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

// On one CPU, two view_image decodes are held in their jobs; a read_file
// whose answer is large enough to be serialised off the io thread and a
// str_replace must still be answered.
std::string small_calls_beside_held_decodes(const std::filesystem::path& dir) {
  std::string text;
  for (int i = 0; text.size() < 200 * 1024; ++i) text += fmt::format("line {} of a file read whole\n", i);
  testing::write_file(dir / "small.txt", text);
  // Read before they wait for their turn to decode (and then no image).
  testing::write_file(dir / "a.png", "a");
  testing::write_file(dir / "b.png", "b");
  auto server = std::make_unique<DevMcp>(testing::make_state(dir));
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<int> held = 0;
  bool released = false;
  server->set_before_decode([&](const view_image::decoder::Stop&) {
    std::unique_lock lock(mutex);
    ++held;
    changed.notify_all();
    // Bounded, so a failing run still ends.
    changed.wait_for(lock, 120s, [&] { return released; });
  });
  auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  };
  // Built outside the coroutine: g++ 12 mishandles braced temporaries in a co_await.
  const std::string decodes =
      tool_call(1, "view_image", {{"source", "a.png"}}) + tool_call(2, "view_image", {{"source", "b.png"}});
  const std::string small_calls =
      tool_call(3, "read_file", {{"path", "small.txt"}, {"limit", 100000}}) +
      tool_call(4, "str_replace", {{"path", "edit.txt"}, {"old_str", "world"}, {"new_str", "there"}});
  std::string failure;
  LineCollector out;
  auto served = serve_beside(std::move(server), out, [&](rt::Sender<std::string>& tx) -> rt::Task<void> {
    co_await tx.send(decodes);
    // Waited for on the io thread's timer: the calls need it to start.
    auto ex = co_await boost::asio::this_coro::executor;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (held.load() < 2 && std::chrono::steady_clock::now() < until) {
      boost::asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    if (held.load() < 2) failure = "the two decodes never started";
    if (failure.empty()) {
      co_await tx.send(small_calls);
      const json read_id = 3, edit_id = 4;
      auto read = co_await answer_index(out, read_id, 30s);
      auto edit = co_await answer_index(out, edit_id, 30s);
      if (!read || !edit) {
        failure = "while two decodes were held:";
        if (!read) failure += " read_file not answered";
        if (!edit) failure += " str_replace not answered";
      } else if (out.lines[*read]["result"]["isError"] != false || out.lines[*edit]["result"]["isError"] != false) {
        failure = "answered with an error: " + out.lines[*read].dump().substr(0, 200) + " " + out.lines[*edit].dump();
      }
    }
    release();
    for (int id = 1; id <= 2; ++id) {
      const json image_id = id;
      auto answered = co_await answer_index(out, image_id, 60s);
      if (!answered) failure += "; view_image " + std::to_string(id) + " not answered";
    }
  });
  if (!served || !served->has_value()) failure += "; serving failed";
  return failure;
}

TEST(ServeSmallCalls, AnsweredWhileDecodesHoldTheirJobsOnOneCpu) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(on_one_cpu(small_calls_beside_held_decodes), ::testing::ExitedWithCode(0), "");
}

// On one CPU, four calls whose file access never returns (two reads, two
// edits) hold more than the two pool threads kept there; a small read_file
// and a small str_replace must still be answered, and a cancel of a stuck
// read_file.
std::string small_calls_beside_stuck_file_accesses(const std::filesystem::path& dir) {
  for (int i = 1; i <= 4; ++i) testing::write_file(dir / fmt::format("stuck{}.txt", i), "hello world\n");
  testing::write_file(dir / "small.txt", "one\ntwo\n");
  auto server = std::make_unique<DevMcp>(testing::make_state(dir));
  auto stuck = std::make_shared<StuckFiles>();
  server->set_before_file_access([stuck](const std::string& path) { stuck->access(path); });
  // Built outside the coroutine: g++ 12 mishandles braced temporaries in a co_await.
  const std::string stuck_calls =
      tool_call(1, "read_file", {{"path", "stuck1.txt"}}) + tool_call(2, "read_file", {{"path", "stuck2.txt"}}) +
      tool_call(3, "str_replace", {{"path", "stuck3.txt"}, {"old_str", "world"}, {"new_str", "there"}}) +
      tool_call(4, "str_replace", {{"path", "stuck4.txt"}, {"old_str", "world"}, {"new_str", "there"}});
  const std::string small_calls =
      tool_call(5, "read_file", {{"path", "small.txt"}}) +
      tool_call(6, "str_replace", {{"path", "edit.txt"}, {"old_str", "world"}, {"new_str", "there"}});
  const std::string cancel = cancel_of(1);
  std::string failure;
  LineCollector out;
  auto served = serve_beside(std::move(server), out, [&](rt::Sender<std::string>& tx) -> rt::Task<void> {
    co_await tx.send(stuck_calls);
    if (!co_await stuck->until_held(4)) failure = "the four stuck accesses never all started";
    if (failure.empty()) {
      co_await tx.send(small_calls);
      for (int id : {5, 6}) {
        const json small_id = id;
        auto at = co_await answer_index(out, small_id, 60s);
        if (!at) {
          failure += fmt::format("call {} not answered; ", id);
        } else if (out.lines[*at]["result"]["isError"] != false) {
          failure += "answered with an error: " + out.lines[*at].dump() + "; ";
        }
      }
      co_await tx.send(cancel);
      const json stuck_id = 1;
      auto at = co_await answer_index(out, stuck_id, 60s);
      if (!at) {
        failure += "the cancel of a stuck read_file not answered; ";
      } else if (out.lines[*at]["result"]["content"][0]["text"] != "cancelled") {
        failure += "the cancelled read_file answered " + out.lines[*at].dump();
      }
      if (!stuck->held()) failure += "; answered only once the stuck accesses came back";
    }
    stuck->release();
  });
  if (!served || !served->has_value()) failure += "; serving failed";
  return failure;
}

TEST(ServeSmallCalls, AnsweredBesideMoreStuckFileAccessesThanPoolThreadsOnOneCpu) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(on_one_cpu(small_calls_beside_stuck_file_accesses), ::testing::ExitedWithCode(0), "");
}

// The stop notifier ends serving as the end of input does, with calls
// still running.
TEST_F(ServeTest, StopEndsServingLikeTheEndOfInput) {
  rt::Notify stop;
  ServeOptions options;
  options.stop = &stop;
  std::optional<rt::Sender<std::string>> kept;
  const std::string call = tool_call(1, "shell", {{"command", "sleep 30"}});
  run(
      [&](rt::Sender<std::string>& tx) -> rt::Task<void> {
        kept = tx;  // the input stays open
        co_await tx.send(call);
        co_await tx.send(ping(2));
        const json ping_id = 2;
        auto pinged = co_await answer_index(out, ping_id);
        EXPECT_TRUE(pinged.has_value());
        stop.notify_one();
      },
      options);
  // The shell call was aborted unanswered.
  EXPECT_FALSE(out.lines.back().contains("id") && out.lines.back()["id"] == 1);
}


// The lines written, as they are.
class RawLines final : public jr::ByteSink {
 public:
  boost::asio::awaitable<std::error_code> write_all(std::string_view data) override {
    lines.emplace_back(data.substr(0, data.size() - 1));
    co_return std::error_code{};
  }
  std::vector<std::string> lines;
};

// What a read_file answer is, byte for byte, whichever way the server builds
// it (a large window escaped straight into the answer, a small one or one
// with a secret to mask through its text): the answer nlohmann writes for
// the window's text, masked. The files hold what numbering and escaping can
// get wrong: control characters, quotes and backslashes, CRLF ends, lone
// carriage returns, multi-byte characters, a line far longer than the rest,
// a last line without a line feed; windows of all, the middle (with lines
// after it) and a few lines, and a file that is not UTF-8.
TEST(ServeReadFile, AnswersAreTheBytesOfTheirText) {
  platform::fs::TempDir dir = testing::temp_dir();
  const std::string secret = std::string(32, 'a') + std::string(32, '7');
  std::string lines;
  for (int i = 0; i < 400; ++i) {
    lines += fmt::format("{} tab\there \"quoted\" back\\slash \x01\x1f\x7f \b\f ünï€𝄞\r\n", i);
    lines += "a lone\rcarriage return\n\n";
  }
  const std::string tricky = lines + std::string(150000, 'x') + "\x02\"\n" + lines + "last\r";
  testing::write_file(dir.path() / "tricky.txt", tricky);
  testing::write_file(dir.path() / "bad.txt", lines + "\xff\xfe\n");
  // A part of the secret (masked all the same) on line 1202 of
  // "secret.txt", where the text of the whole file's window has half of it
  // on each side of the first 64 KiB step its search takes.
  const std::string part = secret.substr(22, 20);
  auto secret_file = [&](std::size_t pad) {
    return std::string(pad, 'p') + "\n" + lines + "key " + part + " end\n" + lines + lines;
  };
  testing::write_file(dir.path() / "secret.txt", secret_file(100));
  read_file::ReadFileParams whole{"secret.txt", std::nullopt, 1'000'000, std::nullopt};
  const std::size_t at = read_file::run_in(dir.path(), whole)->find(part);
  constexpr std::size_t kStep = 64 * 1024;
  const std::size_t pad = 100 + (kStep - 10) - at;
  testing::write_file(dir.path() / "secret.txt", secret_file(pad));
  ASSERT_EQ(read_file::run_in(dir.path(), whole)->find(part), kStep - 10);

  struct Case {
    const char* name;
    json args;
    bool written_from_window;  // not through its text
  } cases[] = {
      {"all of it", {{"path", "tricky.txt"}, {"limit", 100000}}, true},
      {"the middle, lines after it", {{"path", "tricky.txt"}, {"offset", 1000}, {"limit", 1000}}, true},
      {"a few lines", {{"path", "tricky.txt"}, {"offset", 3}, {"limit", 4}}, false},
      {"past the end", {{"path", "tricky.txt"}, {"offset", 100000}}, false},
      {"not UTF-8", {{"path", "bad.txt"}}, false},
      {"a secret before the window", {{"path", "secret.txt"}, {"offset", 1202}, {"limit", 5000}}, true},
      {"a secret across two steps", {{"path", "secret.txt"}, {"limit", 100000}}, false},
  };
  platform::scrub::add_secret(secret);
  struct Forget {
    ~Forget() { platform::scrub::clear_secrets(); }
  } forget;
  auto check = std::make_unique<DevMcp>(testing::make_state(dir.path()));
  RawLines out;
  auto drive = [&](rt::Sender<std::string>& tx) -> rt::Task<void> {
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      co_await tx.send(tool_call(static_cast<int>(i), "read_file", cases[i].args));
    }
    // Until every answer (the initialize answer too) is written, within a bound.
    const auto until = std::chrono::steady_clock::now() + 60s;
    auto ex = co_await boost::asio::this_coro::executor;
    while (out.lines.size() < 1 + std::size(cases) && std::chrono::steady_clock::now() < until) {
      boost::asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
  };
  auto served = serve_beside(std::make_unique<DevMcp>(testing::make_state(dir.path())), out, drive);
  ASSERT_TRUE(served.has_value());
  ASSERT_EQ(out.lines.size(), 1 + std::size(cases));
  std::map<json, std::string> answers;
  for (std::size_t i = 1; i < out.lines.size(); ++i) answers[json::parse(out.lines[i])["id"]] = out.lines[i];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    read_file::ReadFileParams params{c.args["path"], std::nullopt, std::nullopt, std::nullopt};
    if (c.args.contains("offset")) params.offset = c.args["offset"].get<std::size_t>();
    if (c.args.contains("limit")) params.limit = c.args["limit"].get<std::size_t>();
    auto text = read_file::run_in(dir.path(), params);
    json expected = {{"id", i}, {"jsonrpc", "2.0"}};
    if (text) {
      const json item = {{"type", "text"}, {"text", platform::scrub::scrubbed(*text)}};
      expected["result"] = {{"content", json::array({item})}, {"isError", false}};
    } else {
      expected["error"] = {{"code", text.error().code}, {"message", text.error().message}};
    }
    EXPECT_EQ(answers[json(i)], expected.dump()) << c.name;
    auto a = testing::run_sync(check->answer(ToolCall(params), std::make_shared<shell::CancelToken>()));
    EXPECT_EQ(a.has_value() && a->window != nullptr, c.written_from_window) << c.name;
  }
  EXPECT_NE(answers[json(6)].find("key *** end"), std::string::npos);
}

}  // namespace
}  // namespace tw_dev_mcp
