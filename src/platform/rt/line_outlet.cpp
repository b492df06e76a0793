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
    std::function<void()> room;  // the lane waits for room
  };

  int fd = -1;
  std::size_t limit = 0;
  Notice notice;
  std::chrono::milliseconds stall_limit{0};
  Now now;

  mutable std::mutex mutex;
  std::condition_variable work;  // the writer waits for text
  std::condition_variable idle;  // flushers wait for an empty outlet
  std::deque<std::string> queue;
  std::size_t bytes = 0;  // queued and being written
  bool writing = false;
  TimePoint progress{};  // the writer last wrote (or began writing)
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

  // The stall limit shows progress only as often as a write returns: the
  // writer writes at most this much at once, ending at a line end where
  // one is.
  static constexpr std::size_t kChunk = 16 * 1024;
  static std::size_t chunk_length(std::string_view text) {
    if (text.size() <= kChunk) return text.size();
    const std::size_t end = text.rfind('\n', kChunk - 1);
    return end == std::string_view::npos ? kChunk : end + 1;
  }

  // False when there is nowhere to write.
  bool write_all(std::string_view text) const {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  bool stalled() const { return writing && now() - progress >= stall_limit; }

  // Bytes went out: every lane waiting for room tries again.
  void made_room() {
    for (auto& [id, lane] : lanes) {
      if (!lane.room) continue;
      auto room = std::move(lane.room);
      lane.room = nullptr;
      room();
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
      progress = now();
      std::string_view rest = batch;
      while (!rest.empty() && !stop) {
        const std::size_t n = chunk_length(rest);
        lock.unlock();
        // Nowhere to write: the text is lost.
        const bool written = write_all(rest.substr(0, n));
        lock.lock();
        const std::size_t gone = written ? n : rest.size();
        rest.remove_prefix(gone);
        bytes -= gone;
        progress = now();
        made_room();
      }
      bytes -= rest.size();  // left at stop
      writing = false;
      caught_up();
    }
  }
};

LineOutlet::LineOutlet(int fd, std::size_t byte_limit, Notice notice, std::chrono::milliseconds stall_limit, Now now)
    : core_(std::make_shared<Core>()) {
  core_->fd = fd;
  core_->limit = byte_limit;
  core_->notice = std::move(notice);
  core_->stall_limit = stall_limit;
  core_->now = std::move(now);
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

std::optional<LineOutlet::TimePoint> LineOutlet::offer(LaneId lane, std::string_view text,
                                                      std::function<void()> room) {
  if (text.empty()) return std::nullopt;
  Core& c = *core_;
  std::lock_guard lock(c.mutex);
  auto it = c.lanes.find(lane);
  if (it == c.lanes.end() || it->second.closed) return std::nullopt;
  Core::Lane& l = it->second;
  // The rest of a dropped line goes too. (The lane skips until the text is
  // taken: text left with the caller comes again whole.)
  std::string_view rest = text;
  if (l.skipping) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
    if (rest.empty()) {
      l.skipping = false;
      return std::nullopt;
    }
  }
  const bool ends_line = rest.back() == '\n';
  // A lane that lost lines takes text again only once half the bound is
  // free: writing has resumed, and one notice tells the whole stall rather
  // than one for each line that happens to fit the last free bytes.
  const std::size_t bound = l.dropped > 0 ? c.limit / 2 : c.limit;
  if (c.bytes + rest.size() > bound) {
    // The descriptor is still read: the text waits with its caller. (Text
    // that could never fit is dropped at once.)
    if (rest.size() <= bound && !c.stalled()) {
      l.room = std::move(room);
      return (c.writing ? c.progress : c.now()) + c.stall_limit;
    }
    const auto lines = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n')) + (ends_line ? 0 : 1);
    l.dropped += lines;
    c.dropped_total += lines;
    l.skipping = !ends_line;
    // The line's beginning went out: it is ended, so the next line of any
    // lane starts on a line of its own.
    if (l.open_line) c.push("\n");
    l.open_line = false;
    c.caught_up();
    return std::nullopt;
  }
  l.skipping = false;
  if (l.dropped > 0 && !l.open_line) {
    c.push(c.notice(l.label, l.dropped));
    l.dropped = 0;
  }
  c.push(std::string(rest));
  l.open_line = !ends_line;
  return std::nullopt;
}

void LineOutlet::close_lane(LaneId lane) {
  Core& c = *core_;
  std::lock_guard lock(c.mutex);
  auto it = c.lanes.find(lane);
  if (it == c.lanes.end()) return;
  // A last line without its end stays so, as the source wrote it.
  it->second.open_line = false;
  it->second.closed = true;
  it->second.room = nullptr;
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
