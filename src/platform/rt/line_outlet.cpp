#include "platform/rt/line_outlet.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::rt {

struct LineOutlet::Core {
  struct Lane {
    std::string label;
    std::uint64_t dropped = 0;  // not yet told
    bool open_line = false;     // the lane's last text went out without its line end
    bool skipping = false;      // the rest of a dropped line is dropped too
    bool closed = false;
  };

  int fd = -1;
  std::size_t limit = 0;
  Notice notice;

  mutable std::mutex mutex;
  std::condition_variable work;  // the writer waits for text
  std::condition_variable idle;  // flushers wait for an empty outlet
  std::deque<std::string> queue;
  std::size_t bytes = 0;  // queued and being written
  bool writing = false;
  bool stop = false;
  std::uint64_t dropped_total = 0;
  std::map<LaneId, Lane> lanes;
  LaneId next_lane = 1;
  std::thread thread;

  void push(std::string text) {
    bytes += text.size();
    queue.push_back(std::move(text));
    work.notify_one();
  }

  bool any_open_line() const {
    return std::any_of(lanes.begin(), lanes.end(), [](const auto& l) { return l.second.open_line; });
  }

  // Everything waiting has gone out: the counts of dropped lines follow
  // (unless a long line is half written, which they would cut), and closed
  // lanes with nothing left to tell are forgotten.
  void caught_up() {
    if (!queue.empty() || writing) return;
    if (!any_open_line()) {
      for (auto& [id, lane] : lanes) {
        if (lane.dropped == 0) continue;
        push(notice(lane.label, lane.dropped));
        lane.dropped = 0;
      }
    }
    std::erase_if(lanes, [](const auto& l) { return l.second.closed && l.second.dropped == 0; });
    if (queue.empty()) idle.notify_all();
  }

  void write_all(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere to write: the text is lost
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return stop || !queue.empty(); });
      if (stop) return;
      std::string batch;
      for (auto& text : queue) batch += text;
      queue.clear();
      writing = true;
      lock.unlock();
      write_all(batch);
      lock.lock();
      writing = false;
      bytes -= batch.size();
      caught_up();
    }
  }
};

LineOutlet::LineOutlet(int fd, std::size_t byte_limit, Notice notice) : core_(std::make_shared<Core>()) {
  core_->fd = fd;
  core_->limit = byte_limit;
  core_->notice = std::move(notice);
  core_->thread = std::thread([core = core_.get()] { core->run(); });
}

LineOutlet::~LineOutlet() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stop = true;
  }
  core_->work.notify_all();
  core_->thread.join();
}

LineOutlet::LaneId LineOutlet::open_lane(std::string label) {
  std::lock_guard lock(core_->mutex);
  const LaneId id = core_->next_lane++;
  core_->lanes[id].label = std::move(label);
  return id;
}

void LineOutlet::relabel(LaneId lane, std::string label) {
  std::lock_guard lock(core_->mutex);
  auto it = core_->lanes.find(lane);
  if (it != core_->lanes.end()) it->second.label = std::move(label);
}

void LineOutlet::write(LaneId lane, std::string_view text) {
  if (text.empty()) return;
  Core& c = *core_;
  std::lock_guard lock(c.mutex);
  auto it = c.lanes.find(lane);
  if (it == c.lanes.end() || it->second.closed) return;
  Core::Lane& l = it->second;
  if (l.skipping) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
    l.skipping = false;
    if (text.empty()) return;
  }
  const bool ends_line = text.back() == '\n';
  // A lane that lost lines takes text again only once half the bound is
  // free: writing has resumed, and one notice tells the whole stall rather
  // than one for each line that happens to fit the last free bytes.
  const std::size_t room = l.dropped > 0 ? c.limit / 2 : c.limit;
  if (c.bytes + text.size() > room) {
    const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + (ends_line ? 0 : 1);
    l.dropped += lines;
    c.dropped_total += lines;
    l.skipping = !ends_line;
    // The line's beginning went out: it is ended, so the next line of any
    // lane starts on a line of its own.
    if (l.open_line) c.push("\n");
    l.open_line = false;
    c.caught_up();
    return;
  }
  if (l.dropped > 0 && !l.open_line) {
    c.push(c.notice(l.label, l.dropped));
    l.dropped = 0;
  }
  c.push(std::string(text));
  l.open_line = !ends_line;
}

void LineOutlet::close_lane(LaneId lane) {
  Core& c = *core_;
  std::lock_guard lock(c.mutex);
  auto it = c.lanes.find(lane);
  if (it == c.lanes.end()) return;
  // A last line without its end stays so, as the source wrote it.
  it->second.open_line = false;
  it->second.closed = true;
  c.caught_up();
}

bool LineOutlet::flush(std::chrono::milliseconds limit) {
  Core& c = *core_;
  std::unique_lock lock(c.mutex);
  return c.idle.wait_for(lock, limit, [&c] { return c.queue.empty() && !c.writing; });
}

std::uint64_t LineOutlet::dropped() const {
  std::lock_guard lock(core_->mutex);
  return core_->dropped_total;
}

namespace {

struct ExitOutlets {
  std::mutex mutex;
  std::vector<LineOutlet*> outlets;
};

// Never destroyed: exit handlers and the exit watch's thread use it while
// the process ends.
ExitOutlets& exit_outlets() {
  static auto* outlets = new ExitOutlets;
  return *outlets;
}

}  // namespace

void flush_line_outlets(std::chrono::milliseconds limit) {
  auto& all = exit_outlets();
  std::vector<LineOutlet*> outlets;
  {
    std::lock_guard lock(all.mutex);
    outlets = all.outlets;
  }
  for (auto* outlet : outlets) (void)outlet->flush(limit);
}

void flush_at_exit(LineOutlet& outlet) {
  auto& all = exit_outlets();
  std::lock_guard lock(all.mutex);
  if (all.outlets.empty()) std::atexit([] { flush_line_outlets(kOutletExitFlush); });
  all.outlets.push_back(&outlet);
}

}  // namespace platform::rt
