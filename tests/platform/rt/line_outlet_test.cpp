// The line outlet: callers never wait on a descriptor nobody reads, lines
// are dropped whole and counted per lane, and the count is told once the
// reader is back.
#include "platform/rt/line_outlet.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string outlet_notice(const std::string& label, std::uint64_t dropped) {
  return "dropped " + std::to_string(dropped) + " of " + label + "\n";
}

// The outlet's time, moved by the test only.
struct OutletTime {
  std::shared_ptr<std::atomic<std::chrono::steady_clock::time_point>> at =
      std::make_shared<std::atomic<std::chrono::steady_clock::time_point>>();
  platform::rt::LineOutlet::Now now() const {
    return [at = at] { return at->load(); };
  }
  void move_to(std::chrono::steady_clock::time_point t) const {
    auto seen = at->load();
    while (seen < t && !at->compare_exchange_weak(seen, t)) {
    }
  }
  void advance(std::chrono::milliseconds d) const {
    auto seen = at->load();
    while (!at->compare_exchange_weak(seen, seen + d)) {
    }
  }
};

constexpr std::chrono::milliseconds kOutletStall{1000};

// Offers text the way nothing would read: whenever the outlet would have the
// caller wait for room, its time moves on to when the writer counts as
// stalled, and the text is offered again.
void offer_unread(platform::rt::LineOutlet& outlet, const OutletTime& time, platform::rt::LineOutlet::LaneId lane,
                  std::string_view text) {
  while (auto stalled_at = outlet.offer(lane, text, [] {})) time.move_to(*stalled_at);
}

// A pipe read only when the test says so.
struct StalledPipe {
  int fds[2] = {-1, -1};
  StalledPipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~StalledPipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // Everything written so far, once the writer side is closed.
  std::string read_to_end() {
    ::close(fds[1]);
    fds[1] = -1;
    std::string all;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }
  // Reads what is there until the outlet has flushed.
  std::string drain_while_flushing(platform::rt::LineOutlet& outlet) {
    std::string all;
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (int round = 0; round < 100000; ++round) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        all.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (outlet.flush(1ms)) break;
    }
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<std::size_t>(n));
    }
    return all;
  }
};

std::vector<std::string> outlet_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Two lanes write far more than the pipe and the bound hold while nothing
// reads: once the writer has written nothing for the stall limit every
// offer is taken or dropped (the test would hang otherwise), lines of each
// lane come out whole and in order, the dropped ones are counted per lane,
// and each count is told once reading resumes.
TEST(LineOutlet, DropsWholeLinesWhileUnreadAndTellsTheCount) {
  StalledPipe pipe;
  OutletTime time;
  platform::rt::LineOutlet outlet(pipe.fds[1], 256 * 1024, outlet_notice, kOutletStall, time.now());
  const auto a = outlet.open_lane("lane a");
  const auto b = outlet.open_lane("lane b");
  constexpr int kLines = 200000;  // about 6 MB per lane
  for (int i = 0; i < kLines; ++i) {
    offer_unread(outlet, time, a, "a line " + std::to_string(i) + " of lane a\n");
    offer_unread(outlet, time, b, "b line " + std::to_string(i) + " of lane b\n");
  }
  outlet.close_lane(a);
  outlet.close_lane(b);
  const std::uint64_t dropped = outlet.dropped();
  EXPECT_GT(dropped, 0u);
  const std::string out = pipe.drain_while_flushing(outlet);
  int next_a = 0, next_b = 0;
  std::uint64_t told_a = 0, told_b = 0;
  for (const auto& line : outlet_lines(out)) {
    int n = -1;
    if (std::sscanf(line.c_str(), "a line %d of lane a", &n) == 1) {
      EXPECT_EQ(line, "a line " + std::to_string(n) + " of lane a");
      EXPECT_GE(n, next_a);
      told_a += static_cast<std::uint64_t>(n - next_a);
      next_a = n + 1;
    } else if (std::sscanf(line.c_str(), "b line %d of lane b", &n) == 1) {
      EXPECT_EQ(line, "b line " + std::to_string(n) + " of lane b");
      EXPECT_GE(n, next_b);
      told_b += static_cast<std::uint64_t>(n - next_b);
      next_b = n + 1;
    } else {
      unsigned long long count = 0;
      char label = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "dropped %llu of lane %c", &count, &label), 2) << line;
      (label == 'a' ? told_a : told_b) -= count;
    }
  }
  told_a += static_cast<std::uint64_t>(kLines - next_a);
  told_b += static_cast<std::uint64_t>(kLines - next_b);
  // Every gap in a lane's numbers is told, and nothing more.
  EXPECT_EQ(told_a, 0u);
  EXPECT_EQ(told_b, 0u);
}

// A line longer than the source gathers comes in pieces: a dropped piece
// drops the rest of its line, counted once, and a line whose beginning went
// out is ended so the next one starts on its own.
TEST(LineOutlet, LongLinePiecesDropTogether) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::string out;
  };
  const std::string big(40, 'x');  // over the 32-byte bound with anything queued
  const std::vector<Case> cases = {
      {"dropped first piece skips the rest", {"0123456789abcdefghij", big, "tail\nnext\n"},
       "0123456789abcdefghij\ndropped 1 of lane\nnext\n"},
      {"whole line too big", {big + "\n", "ok\n"}, "dropped 1 of lane\nok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StalledPipe pipe;
    std::string out;
    {
      // The bound is tiny and nothing reads before the end: the writer holds
      // at most one batch while the rest waits against the bound.
      OutletTime time;
      platform::rt::LineOutlet outlet(pipe.fds[1], 32, outlet_notice, kOutletStall, time.now());
      const auto lane = outlet.open_lane("lane");
      for (const auto& w : c.writes) {
        offer_unread(outlet, time, lane, w);
        ASSERT_TRUE(outlet.flush(60s)) << "the pipe holds these few bytes";
      }
      outlet.close_lane(lane);
      ASSERT_TRUE(outlet.flush(60s));
    }
    EXPECT_EQ(pipe.read_to_end(), c.out);
  }
}

// A reader far slower than the lanes but steady: nothing is dropped, the
// lanes are held back instead (left to wait, then told there is room), and
// every line of both lanes comes out whole and in order.
TEST(LineOutlet, SlowSteadyReaderPacesTheLanesAndLosesNothing) {
  StalledPipe pipe;
  OutletTime time;
  platform::rt::LineOutlet outlet(pipe.fds[1], 64 * 1024, outlet_notice, kOutletStall, time.now());
  const platform::rt::LineOutlet::LaneId lanes[] = {outlet.open_lane("lane a"), outlet.open_lane("lane b")};

  std::mutex mutex;
  std::condition_variable changed;
  int held_back = 0;  // offers the outlet left with the test
  bool room = false;  // a room call not yet seen
  bool offered = false;  // every line was offered
  // The reader starts once a lane has been held back (the lanes outran it),
  // then takes a little at a time, each read taking a while of the outlet's
  // time, far less than its stall limit.
  std::string out;
  std::thread reader([&] {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return held_back > 0 || offered; });
    }
    char piece[1024];
    for (;;) {
      const ssize_t n = ::read(pipe.fds[0], piece, sizeof piece);
      if (n <= 0) break;
      out.append(piece, static_cast<std::size_t>(n));
      time.advance(std::chrono::milliseconds(1));
    }
  });

  constexpr int kLines = 20000;  // about 2.4 MB per lane
  const std::string pad(100, '.');
  // Offers until taken, waiting for the room call; the outlet's time never
  // reaches the stall limit while the reader reads, so that is the only way
  // on. False when it never came.
  auto pass = [&](platform::rt::LineOutlet::LaneId lane, const std::string& text) {
    while (outlet.offer(lane, text, [&] {
      std::lock_guard lock(mutex);
      room = true;
      changed.notify_all();
    })) {
      std::unique_lock lock(mutex);
      ++held_back;
      changed.notify_all();
      if (!changed.wait_for(lock, 120s, [&] { return room; })) return false;
      room = false;
    }
    return true;
  };
  bool told_of_room = true;
  for (int i = 0; i < kLines && told_of_room; ++i) {
    for (int l = 0; l < 2 && told_of_room; ++l)
      told_of_room = pass(lanes[l], std::string(1, "ab"[l]) + " line " + std::to_string(i) + " " + pad + "\n");
  }
  {
    std::lock_guard lock(mutex);
    offered = true;
    changed.notify_all();
  }
  for (auto lane : lanes) outlet.close_lane(lane);
  const bool flushed = outlet.flush(120s);
  ::close(pipe.fds[1]);
  pipe.fds[1] = -1;
  reader.join();
  ASSERT_TRUE(told_of_room) << "waited for the outlet to tell of room while its reader reads";
  ASSERT_TRUE(flushed) << "waited for the reader to take everything";

  EXPECT_GT(held_back, 0);
  EXPECT_EQ(outlet.dropped(), 0u);
  int next[2] = {0, 0};
  for (const auto& line : outlet_lines(out)) {
    ASSERT_FALSE(line.empty());
    const int l = line[0] == 'a' ? 0 : 1;
    ASSERT_EQ(line, std::string(1, "ab"[l]) + " line " + std::to_string(next[l]) + " " + pad) << "lost or mixed";
    ++next[l];
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

}  // namespace
