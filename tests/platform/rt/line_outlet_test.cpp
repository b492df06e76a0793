// The line outlet: callers never wait on a descriptor nobody reads, lines
// are dropped whole and counted per lane, and the count is told once the
// reader is back.
#include "platform/rt/line_outlet.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string outlet_notice(const std::string& label, std::uint64_t dropped) {
  return "dropped " + std::to_string(dropped) + " of " + label + "\n";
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
// reads: every write returns (the test would hang otherwise), lines of each
// lane come out whole and in order, the dropped ones are counted per lane,
// and each count is told once reading resumes.
TEST(LineOutlet, DropsWholeLinesWhileUnreadAndTellsTheCount) {
  StalledPipe pipe;
  platform::rt::LineOutlet outlet(pipe.fds[1], 256 * 1024, outlet_notice);
  const auto a = outlet.open_lane("lane a");
  const auto b = outlet.open_lane("lane b");
  constexpr int kLines = 200000;  // about 6 MB per lane
  for (int i = 0; i < kLines; ++i) {
    outlet.write(a, "a line " + std::to_string(i) + " of lane a\n");
    outlet.write(b, "b line " + std::to_string(i) + " of lane b\n");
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
      platform::rt::LineOutlet outlet(pipe.fds[1], 32, outlet_notice);
      const auto lane = outlet.open_lane("lane");
      for (const auto& w : c.writes) {
        outlet.write(lane, w);
        ASSERT_TRUE(outlet.flush(60s)) << "the pipe holds these few bytes";
      }
      outlet.close_lane(lane);
      ASSERT_TRUE(outlet.flush(60s));
    }
    EXPECT_EQ(pipe.read_to_end(), c.out);
  }
}

}  // namespace
