// The line outlet: callers never wait on a descriptor nobody reads, lines
// are dropped whole and counted per lane, and the count is told once the
// reader is back.
#include "platform/rt/line_outlet.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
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

// A descriptor the outlet writes to and the end a test reads: a pipe or a
// stream socket pair.
struct OutletChannel {
  int write_fd = -1;
  int read_fd = -1;
  explicit OutletChannel(bool socket) {
    int fds[2] = {-1, -1};
    if (socket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      write_fd = fds[0];
      read_fd = fds[1];
    } else {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      write_fd = fds[1];
      read_fd = fds[0];
    }
  }
  ~OutletChannel() {
    close_writer();
    if (read_fd >= 0) ::close(read_fd);
  }
  void close_writer() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }
};

// Hands text to the outlet as the harness's relay of an agent's stderr
// does: offered again once told there is room, or once the time the outlet
// gave has come, in the outlet's time (`fake`, moved by a reader that
// notifies `wake`) or else in real time. False when neither came within
// 120 s.
struct RoomWait {
  std::mutex mutex;
  std::condition_variable wake;
  bool room = false;
  int held = 0;  // offers left waiting
  bool pass(platform::rt::LineOutlet& outlet, platform::rt::LineOutlet::LaneId lane, std::string_view text,
            const OutletTime* fake = nullptr) {
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while (auto retry_at = outlet.offer(lane, text, [this] {
      std::lock_guard lock(mutex);
      room = true;
      wake.notify_all();
    })) {
      std::unique_lock lock(mutex);
      ++held;
      wake.notify_all();
      if (fake) {
        if (!wake.wait_until(lock, give_up, [&] { return room || fake->now()() >= *retry_at; })) return false;
      } else {
        wake.wait_until(lock, std::min(*retry_at, give_up), [&] { return room; });
        if (std::chrono::steady_clock::now() >= give_up) return false;
      }
      room = false;
    }
    return true;
  }
  void notify() {
    std::lock_guard lock(mutex);
    wake.notify_all();
  }
};

// The numbered line `i` of lane `l`: every `long_every`-th one `long_size`
// bytes long, as it comes out (without its end).
std::string lane_line(int l, int i, int long_every = 0, std::size_t long_size = 0) {
  std::string line = std::string(1, "ab"[l]) + " line " + std::to_string(i) + " ";
  const bool long_one = long_every > 0 && i % long_every == long_every - 1;
  line.append(long_one ? long_size - line.size() : 60, "ab"[l]);
  return line;
}

// Each lane's lines came out whole and in order, none lost, none mixed.
void expect_lane_lines(const std::string& out, int lines_per_lane, int long_every = 0, std::size_t long_size = 0) {
  int next[2] = {0, 0};
  int broken = 0, out_of_order = 0;
  for (const auto& line : outlet_lines(out)) {
    const int l = line.starts_with("b ") ? 1 : 0;
    int n = -1;
    if (line.size() < 2 || std::sscanf(line.c_str() + 2, "line %d ", &n) != 1 || n < 0 ||
        line != lane_line(l, n, long_every, long_size)) {
      ++broken;
      continue;
    }
    if (n != next[l]) ++out_of_order;
    next[l] = n + 1;
  }
  EXPECT_EQ(broken, 0) << "lines torn or mixed (or notices of lines dropped)";
  EXPECT_EQ(out_of_order, 0) << "lines lost or out of order";
  EXPECT_EQ(next[0], lines_per_lane);
  EXPECT_EQ(next[1], lines_per_lane);
}

// Reads the descriptor `piece` bytes at a time to its end, moving the
// outlet's time on by 25 ms with each read (a reader that keeps reading
// slowly, far within the stall limit), from the moment `start` says.
std::thread slow_reader(int fd, std::size_t piece, const OutletTime& time, RoomWait& waits, std::string& out,
                        std::function<bool()> start) {
  return std::thread([fd, piece, time, &waits, &out, start = std::move(start)] {
    {
      std::unique_lock lock(waits.mutex);
      waits.wake.wait(lock, start);
    }
    std::vector<char> buf(piece);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      out.append(buf.data(), static_cast<std::size_t>(n));
      time.advance(25ms);
      waits.notify();
    }
  });
}

// A reader that takes 256 bytes every 25 ms of the outlet's time is reading:
// whether it reads a pipe (which frees a page of room only every 16 reads)
// or a socket (whose writer may send again only once three quarters of its
// buffer are read), no line is dropped, although one write of the size the
// descriptor takes would wait for more than the stall limit.
TEST(LineOutlet, SlowReaderOfAPipeOrASocketLosesNothing) {
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket pair" : "pipe");
    OutletChannel channel(socket);
    OutletTime time;
    platform::rt::LineOutlet outlet(channel.write_fd, 64 * 1024, outlet_notice, kOutletStall, time.now());
    const platform::rt::LineOutlet::LaneId lanes[] = {outlet.open_lane("lane a"), outlet.open_lane("lane b")};
    RoomWait waits;
    std::string out;
    bool offered = false;
    // The reader starts once the lanes have outrun it.
    std::thread reader = slow_reader(channel.read_fd, 256, time, waits, out, [&] { return waits.held > 0 || offered; });
    constexpr int kLines = 8000;  // about 1.4 MB in all
    bool taken = true;
    for (int i = 0; i < kLines && taken; ++i) {
      for (int l = 0; l < 2 && taken; ++l) taken = waits.pass(outlet, lanes[l], lane_line(l, i) + "\n", &time);
    }
    {
      std::lock_guard lock(waits.mutex);
      offered = true;
    }
    waits.notify();
    for (auto lane : lanes) outlet.close_lane(lane);
    const bool flushed = outlet.flush(120s);
    channel.close_writer();
    reader.join();
    ASSERT_TRUE(taken) << "waited for room while the reader reads";
    ASSERT_TRUE(flushed) << "waited for the reader to take everything";
    EXPECT_EQ(outlet.dropped(), 0u);
    expect_lane_lines(out, kLines);
  }
}

// A line that comes in pieces goes out whole: another lane's text waits for
// its end. Only a source that sends nothing more for the stall limit, or
// that others have waited behind for the hold limit, has its line ended
// there (the rest follows on a line of its own); a lane closed in the middle
// of a line leaves it so unless other text follows.
TEST(LineOutlet, OpenLineKeepsOtherLanesOut) {
  using Clock = std::chrono::steady_clock;
  struct Run {
    StalledPipe pipe;
    OutletTime time;
    platform::rt::LineOutlet outlet{pipe.fds[1], 1024 * 1024, outlet_notice, kOutletStall, time.now()};
    platform::rt::LineOutlet::LaneId a = outlet.open_lane("lane a");
    platform::rt::LineOutlet::LaneId b = outlet.open_lane("lane b");
    std::atomic<int> rooms = 0;
    // The writer is done with what was taken before the test moves time on.
    std::optional<Clock::time_point> offer(platform::rt::LineOutlet::LaneId lane, std::string_view text) {
      auto retry_at = outlet.offer(lane, text, [this] { ++rooms; });
      EXPECT_TRUE(outlet.flush(60s));
      return retry_at;
    }
    std::string out() {
      EXPECT_TRUE(outlet.flush(60s));
      return pipe.read_to_end();
    }
  };
  {
    SCOPED_TRACE("the end of the line lets the other lane in");
    Run r;
    EXPECT_FALSE(r.offer(r.a, "aaaa"));
    EXPECT_TRUE(r.offer(r.b, "bb\n"));
    EXPECT_FALSE(r.offer(r.a, "aa"));
    EXPECT_TRUE(r.offer(r.b, "bb\n"));
    r.rooms = 0;
    EXPECT_FALSE(r.offer(r.a, "aa\nnext a\n"));
    EXPECT_GE(r.rooms, 1);
    EXPECT_FALSE(r.offer(r.b, "bb\n"));
    EXPECT_EQ(r.out(), "aaaaaaaa\nnext a\nbb\n");
  }
  {
    SCOPED_TRACE("a source silent for the stall limit");
    Run r;
    const auto start = r.time.now()();
    EXPECT_FALSE(r.offer(r.a, "aaaa"));
    r.time.advance(400ms);
    auto retry_at = r.offer(r.b, "bb\n");
    ASSERT_TRUE(retry_at);
    EXPECT_EQ(*retry_at, start + kOutletStall);
    r.time.move_to(*retry_at - 1ms);
    EXPECT_TRUE(r.offer(r.b, "bb\n"));
    r.time.move_to(*retry_at);
    EXPECT_FALSE(r.offer(r.b, "bb\n"));
    EXPECT_FALSE(r.offer(r.a, "aa\n"));
    EXPECT_EQ(r.out(), "aaaa\nbb\naa\n");
  }
  {
    SCOPED_TRACE("a source that keeps sending pieces, past the hold limit");
    Run r;
    const auto start = r.time.now()();
    EXPECT_FALSE(r.offer(r.a, "a"));
    std::optional<Clock::time_point> retry_at = r.offer(r.b, "bb\n");
    int pieces = 1;
    while (retry_at) {
      ASSERT_LE(pieces, 100) << "lane b was never let in";
      r.time.advance(500ms);
      EXPECT_FALSE(r.offer(r.a, "a"));
      ++pieces;
      if (r.time.now()() >= *retry_at) retry_at = r.offer(r.b, "bb\n");
    }
    EXPECT_GE(r.time.now()(), start + platform::rt::LineOutlet::kOpenLineHold);
    EXPECT_FALSE(r.offer(r.a, "a\n"));
    EXPECT_EQ(r.out(), std::string(pieces, 'a') + "\nbb\na\n");
  }
  {
    SCOPED_TRACE("a lane closed in the middle of its line");
    Run r;
    EXPECT_FALSE(r.offer(r.a, "aaaa"));
    EXPECT_TRUE(r.offer(r.b, "bb\n"));
    r.rooms = 0;
    r.outlet.close_lane(r.a);
    EXPECT_EQ(r.rooms, 1);
    EXPECT_FALSE(r.offer(r.b, "bb\n"));
    EXPECT_EQ(r.out(), "aaaa\nbb\n");
  }
  {
    SCOPED_TRACE("the last text of a closed lane");
    Run r;
    EXPECT_FALSE(r.offer(r.a, "aaaa"));
    r.outlet.close_lane(r.a);
    EXPECT_EQ(r.out(), "aaaa");
  }
}

// Two lanes write at once, every 100th line 100,000 bytes given in pieces
// of 64 KiB (as a relay of agent stderr gathers them), to a pipe and to a
// socket read as fast as they come: every line comes out whole.
TEST(LineOutlet, LongLinesOfTwoLanesNeverMix) {
  constexpr std::size_t kPiece = 64 * 1024;
  constexpr int kLines = 3000;
  for (const bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket pair" : "pipe");
    OutletChannel channel(socket);
    platform::rt::LineOutlet outlet(channel.write_fd, 4 * 1024 * 1024, outlet_notice, kOutletStall);
    std::string out;
    std::thread reader([&] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(channel.read_fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    });
    std::atomic<bool> all_taken = true;
    std::vector<std::thread> writers;
    for (int l = 0; l < 2; ++l) {
      writers.emplace_back([&, l] {
        const auto lane = outlet.open_lane(l == 0 ? "lane a" : "lane b");
        RoomWait waits;
        for (int i = 0; i < kLines && all_taken; ++i) {
          const std::string line = lane_line(l, i, 100, 100000) + "\n";
          for (std::size_t at = 0; at < line.size() && all_taken; at += kPiece) {
            if (!waits.pass(outlet, lane, std::string_view(line).substr(at, kPiece)))
              all_taken = false;
          }
        }
        outlet.close_lane(lane);
      });
    }
    for (auto& w : writers) w.join();
    const bool flushed = outlet.flush(120s);
    channel.close_writer();
    reader.join();
    ASSERT_TRUE(all_taken) << "waited for room while the reader reads";
    ASSERT_TRUE(flushed) << "waited for the reader to take everything";
    EXPECT_EQ(outlet.dropped(), 0u);
    expect_lane_lines(out, kLines, 100, 100000);
  }
}

// A caller that may wait (a logger) passes its lines: while the pipe is
// read it waits for room and loses nothing, and once nothing reads it waits
// no longer than the stall limit, after which its lines are dropped whole
// and counted, and the count is told when reading resumes.
TEST(LineOutlet, PassWaitsForAReaderButNotForNone) {
  StalledPipe pipe;
  platform::rt::LineOutlet outlet(pipe.fds[1], 64 * 1024, outlet_notice, kOutletStall);
  const auto lane = outlet.open_lane("lane a");
  constexpr int kRead = 4000;  // about 300 KB, several times the pipe and the bound
  std::size_t expected = 0;
  for (int i = 0; i < kRead; ++i) expected += lane_line(0, i).size() + 1;
  std::string out;
  std::thread reader([&] {
    char buf[1024];
    while (out.size() < expected) {
      const ssize_t n = ::read(pipe.fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  });
  for (int i = 0; i < kRead; ++i) outlet.pass(lane, lane_line(0, i) + "\n");
  ASSERT_TRUE(outlet.flush(120s)) << "waited for the reader to take everything";
  reader.join();
  EXPECT_EQ(outlet.dropped(), 0u);
  EXPECT_EQ(out.size(), expected);

  // Nobody reads now: every call returns, the lines beyond what the pipe
  // and the bound hold dropped.
  constexpr int kUnread = 20000;
  for (int i = kRead; i < kRead + kUnread; ++i) outlet.pass(lane, lane_line(0, i) + "\n");
  EXPECT_GT(outlet.dropped(), 0u);
  outlet.close_lane(lane);
  out += pipe.drain_while_flushing(outlet);
  int next = 0;
  std::uint64_t told = 0, missing = 0;
  for (const auto& line : outlet_lines(out)) {
    unsigned long long count = 0;
    if (std::sscanf(line.c_str(), "dropped %llu of lane a", &count) == 1) {
      told += count;
      continue;
    }
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "a line %d ", &n), 1) << line;
    ASSERT_EQ(line, lane_line(0, n));
    ASSERT_GE(n, next);
    missing += static_cast<std::uint64_t>(n - next);
    next = n + 1;
  }
  missing += static_cast<std::uint64_t>(kRead + kUnread - next);
  EXPECT_EQ(told, outlet.dropped());
  EXPECT_EQ(missing, told);
}

// The end of the process while a slow reader still reads: what cannot go
// out within the exit's limit is dropped in whole lines (a line already begun
// goes out to its end), and one last line per lane gives the count, so every
// line the reader misses is counted in a line it gets.
TEST(LineOutlet, EndOfProcessCountsWhatIsLeftWhileRead) {
  // Flushed at the end of the process, so the outlet and its pipe's write
  // end live to its end.
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto* outlet = new platform::rt::LineOutlet(fds[1], 1024 * 1024, outlet_notice, 60s);
  platform::rt::flush_at_exit(*outlet);
  const platform::rt::LineOutlet::LaneId lanes[2] = {outlet->open_lane("lane a"), outlet->open_lane("lane b")};
  // Lines until the outlet is full (the pipe and the bound), every tenth
  // longer than one write to a pipe.
  int taken[2] = {0, 0};
  for (bool full = false; !full;) {
    for (int l = 0; l < 2 && !full; ++l) {
      if (outlet->offer(lanes[l], lane_line(l, taken[l], 10, 5000) + "\n", [] {})) full = true;
      else ++taken[l];
    }
  }
  std::atomic<bool> reading = true;
  std::mutex mutex;
  std::string out;
  std::thread reader([&] {
    char buf[512];
    while (reading) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mutex);
        out.append(buf, static_cast<std::size_t>(n));
      }
      std::this_thread::sleep_for(2ms);
    }
  });
  platform::rt::flush_line_outlets(100ms);
  // The process would end here: what the pipe holds is all the reader gets.
  reading = false;
  reader.join();
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);

  // Whole lines only, the last one too.
  const std::size_t whole = out.rfind('\n') + 1;
  EXPECT_EQ(whole, out.size()) << "the last line torn: " << out.substr(whole, 80);
  int next[2] = {0, 0};
  std::uint64_t told[2] = {0, 0}, missing[2] = {0, 0};
  for (const auto& line : outlet_lines(out.substr(0, whole))) {
    unsigned long long count = 0;
    char label = 0;
    if (std::sscanf(line.c_str(), "dropped %llu of lane %c", &count, &label) == 2) {
      told[label == 'b'] += count;
      continue;
    }
    int n = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 1, " line %d ", &n), 1) << line.substr(0, 80);
    const int l = line[0] == 'b';
    ASSERT_EQ(line, lane_line(l, n, 10, 5000)) << "a torn line";
    ASSERT_GE(n, next[l]);
    missing[l] += static_cast<std::uint64_t>(n - next[l]);
    next[l] = n + 1;
  }
  for (int l = 0; l < 2; ++l) {
    missing[l] += static_cast<std::uint64_t>(taken[l] - next[l]);
    EXPECT_GT(missing[l], 0u) << "lane " << l;
    EXPECT_EQ(told[l], missing[l]) << "lane " << l << ": lines missing and lines counted";
  }
}

}  // namespace
