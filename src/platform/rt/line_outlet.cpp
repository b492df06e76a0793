#include "platform/rt/line_outlet.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform::rt {

namespace {

// How the writer gives a descriptor text without waiting for its reader.
enum class Sink {
  socket,  // sends that do not wait
  file,    // a regular file or a block device: every write is taken at once
  pipe,    // a pipe or a FIFO: a write that fits, once poll says one does
  polled,  // anything else (a terminal, /dev/null): as a pipe
};

Sink sink_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Sink::polled;
  if (S_ISSOCK(st.st_mode)) return Sink::socket;
  if (S_ISFIFO(st.st_mode)) return Sink::pipe;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Sink::file;
  return Sink::polled;
}

// What the reader has not taken yet at a pipe or a socket (nullopt for
// anything else): when it shrinks, the reader took bytes, even fewer than
// it takes to make room for a write (a pipe frees a page at a time, a
// socket a buffer once it is read whole).
std::optional<int> unread_at(int fd, Sink sink) {
  int n = 0;
  if (sink == Sink::socket && ::ioctl(fd, SIOCOUTQ, &n) == 0) return n;
  if (sink == Sink::pipe && ::ioctl(fd, FIONREAD, &n) == 0) return n;
  return std::nullopt;
}

// The longest text given in one write, ending at a line end where one is:
// a write no larger than a pipe's atomic size goes in whole whoever else
// writes to the same pipe (a shell's 2>&1), as one send of it does on a
// local socket, and leaves a reader's progress visible page by page.
constexpr std::size_t kSmallWrite = PIPE_BUF;
constexpr std::size_t kFileWrite = 1024 * 1024;

std::size_t chunk_length(std::string_view text, std::size_t most) {
  if (text.size() <= most) return text.size();
  const std::size_t end = text.rfind('\n', most - 1);
  return end == std::string_view::npos ? most : end + 1;
}

// Bytes the descriptor took at once (0: none now, try again once it is
// writable), or nullopt: there is nowhere to write.
std::optional<std::size_t> write_some(int fd, Sink sink, std::string_view text) {
  for (;;) {
    ssize_t n;
    if (sink == Sink::socket) {
      n = ::send(fd, text.data(), chunk_length(text, kSmallWrite), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (sink == Sink::file) {
      n = ::write(fd, text.data(), chunk_length(text, kFileWrite));
    } else {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, 0);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return 0;
      // The reader has gone or the descriptor is bad: the write says which.
      n = ::write(fd, text.data(), chunk_length(text, kSmallWrite));
    }
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Someone else made the descriptor non-blocking.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::nullopt;
  }
}

}  // namespace

struct LineOutlet::Core {
  struct Lane {
    std::string label;
    Notice notice;               // empty: the outlet's
    std::uint64_t dropped = 0;   // not yet told
    bool skipping = false;       // the rest of a dropped line is dropped too
    bool closed = false;
    TimePoint last_offer{};
    std::function<void()> room;  // the lane waits for room
  };

  int fd = -1;
  std::size_t limit = 0;
  Notice notice;
  std::chrono::milliseconds stall_limit{0};
  Now now;
  int wake = -1;  // an eventfd: stops the writer's wait for the descriptor

  // Text handed over, with the lane it came from (none for a line end the
  // outlet adds) and, for a count notice, the number of lines it tells.
  struct Piece {
    LaneId lane = 0;
    std::string text;
    std::uint64_t told = 0;
  };
  // Where a piece of the batch being written ends in it.
  struct Span {
    LaneId lane = 0;
    std::size_t end = 0;
    std::uint64_t told = 0;
  };

  mutable std::mutex mutex;
  std::condition_variable work;  // the writer waits for text
  std::condition_variable idle;  // flushers wait for an empty outlet
  std::condition_variable room;  // passing callers wait for room
  std::deque<Piece> queue;
  std::vector<Span> spans;  // of the batch being written
  bool line_start = true;   // the last byte written ended a line
  // The process ends: what waits is dropped and counted (see cut()).
  bool cut_wanted = false;
  std::size_t bytes = 0;  // queued and being written
  bool writing = false;
  Sink sink = Sink::polled;  // of the batch being written
  TimePoint progress{};  // the reader last took bytes (or the batch began)
  std::optional<int> unread;  // at the descriptor, as last seen
  bool stop = false;
  std::uint64_t dropped_total = 0;
  std::map<LaneId, Lane> lanes;
  LaneId next_lane = 1;
  // The lane whose line is open: its first pieces are queued or written,
  // its end is not, and other lanes wait.
  std::optional<LaneId> open;
  TimePoint opened{};
  // A lane closed in the middle of its line: its text ends there, as the
  // source wrote it, unless other text follows, which starts a line of its own.
  bool dangling = false;
  std::thread thread;

  void push(LaneId lane, std::string text, std::uint64_t told = 0) {
    if (dangling) {
      dangling = false;
      bytes += 1;
      queue.push_back(Piece{0, "\n", 0});
    }
    bytes += text.size();
    queue.push_back(Piece{lane, std::move(text), told});
    work.notify_one();
  }

  // Queues the lane's count of dropped lines, now told.
  void push_notice(LaneId id, Lane& lane) {
    push(id, notice_for(lane), lane.dropped);
    lane.dropped = 0;
  }

  std::string notice_for(const Lane& lane) const {
    return (lane.notice ? lane.notice : notice)(lane.label, lane.dropped);
  }

  // Everything waiting has gone out: the counts of dropped lines follow
  // (unless a long line is half written, which they would cut), and closed
  // lanes with nothing left to tell are forgotten.
  void caught_up() {
    if (!queue.empty() || writing) return;
    if (!open) {
      for (auto& [id, lane] : lanes) {
        if (lane.dropped > 0) push_notice(id, lane);
      }
    }
    std::erase_if(lanes, [](const auto& l) { return l.second.closed && l.second.dropped == 0; });
    if (queue.empty()) idle.notify_all();
  }

  // Nothing taken for the stall limit. The writer sees progress only when a
  // write goes in, and a slow reader may take bytes for a long time before
  // there is room for one: what is left unread at the descriptor tells. Any
  // change counts: more unread than last seen means a write went in that the
  // writer has not yet recorded (it was put off between its write and its
  // lock), and the reader had made the room for it.
  bool stalled() {
    if (!writing) return false;
    const TimePoint t = now();
    if (t - progress < stall_limit) return false;
    if (auto left = unread_at(fd, sink); left && unread && *left != *unread) {
      unread = left;
      progress = t;
      return false;
    }
    return true;
  }

  // Text may be taken again: every lane waiting for room tries again.
  void made_room() {
    for (auto& [id, lane] : lanes) {
      if (!lane.room) continue;
      auto call = std::move(lane.room);
      lane.room = nullptr;
      call();
    }
    room.notify_all();
  }

  // The open line's end has gone in (or it was cut, dropped or closed).
  void line_ended() {
    open.reset();
    made_room();
  }

  // When the open line stops holding other lanes: its source sent nothing
  // for the stall limit (and waits for no room), or they have waited long
  // enough.
  TimePoint open_line_deadline() const {
    TimePoint at = opened + kOpenLineHold;
    const Lane& owner = lanes.at(*open);
    if (!owner.room) at = std::min(at, owner.last_offer + stall_limit);
    return at;
  }

  // Another lane wants out past an open line that is due: the line ends here.
  void end_due_line(LaneId other, TimePoint t) {
    if (!open || *open == other || t < open_line_deadline()) return;
    push(*open, "\n");
    line_ended();
  }

  std::optional<TimePoint> offer(LaneId id, std::string_view text, std::function<void()> on_room) {
    if (text.empty()) return std::nullopt;
    auto it = lanes.find(id);
    if (it == lanes.end() || it->second.closed) return std::nullopt;
    Lane& l = it->second;
    const TimePoint t = now();
    l.last_offer = t;
    l.room = nullptr;  // the caller is back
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
    end_due_line(id, t);
    const bool ends_line = rest.back() == '\n';
    const bool behind = open && *open != id;
    // A lane that lost lines takes text again only once half the bound is
    // free: writing has resumed, and one notice tells the whole stall rather
    // than one for each line that happens to fit the last free bytes.
    const std::size_t bound = l.dropped > 0 ? limit / 2 : limit;
    if (behind || bytes + rest.size() > bound) {
      // The descriptor is still read: the text waits with its caller. (Text
      // that could never fit is dropped at once.)
      if (!stalled() && (behind || rest.size() <= bound)) {
        l.room = std::move(on_room);
        TimePoint at = (writing ? progress : t) + stall_limit;
        if (behind) at = std::min(at, open_line_deadline());
        return at;
      }
      const auto lines = static_cast<std::uint64_t>(std::count(rest.begin(), rest.end(), '\n')) + (ends_line ? 0 : 1);
      l.dropped += lines;
      dropped_total += lines;
      l.skipping = !ends_line;
      // The line's beginning went out: it is ended, so the next line of any
      // lane starts on a line of its own.
      if (open == id) {
        push(id, "\n");
        line_ended();
      }
      caught_up();
      return std::nullopt;
    }
    l.skipping = false;
    if (l.dropped > 0 && open != id) push_notice(id, l);
    push(id, std::string(rest));
    if (!ends_line && open != id) {
      open = id;
      opened = t;
    } else if (ends_line && open == id) {
      line_ended();
    }
    return std::nullopt;
  }

  // Waits for the descriptor to take more, or for the outlet to stop.
  void wait_writable() const {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
  }

  // The process ends while the descriptor is read, too slowly for all that
  // waits: the line being written goes out to its end, everything after it
  // is dropped and counted, and the counts follow. `rest` is what is left
  // of the batch, `batch` the batch itself.
  void cut(const std::string& batch, std::string_view& rest) {
    cut_wanted = false;
    std::uint64_t one = 0;
    (void)!::read(wake, &one, sizeof one);  // the wake-up is used up
    std::size_t keep = 0;
    if (!line_start && !rest.empty()) {
      const std::size_t end = rest.find('\n');
      keep = end == std::string_view::npos ? rest.size() : end + 1;
    }
    // Each lane's lines in what is dropped: one for each line end, and one
    // for a line left unfinished (its rest, should it come, goes with it).
    // A count notice dropped goes back to its lane, to be told again.
    std::map<LaneId, bool> unfinished;
    auto drop = [&](LaneId id, std::string_view text, std::uint64_t told) {
      auto it = lanes.find(id);
      if (it == lanes.end() || text.empty()) return;
      if (told > 0) {
        it->second.dropped += told;
        return;
      }
      const auto ends = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
      it->second.dropped += ends;
      dropped_total += ends;
      unfinished[id] = text.back() != '\n';
    };
    const std::size_t from = batch.size() - rest.size() + keep;
    std::size_t begin = 0;
    for (const auto& span : spans) {
      const std::size_t at = std::max(begin, from);
      if (span.end > at) drop(span.lane, std::string_view(batch).substr(at, span.end - at), span.told);
      begin = span.end;
    }
    bytes -= rest.size() - keep;
    rest = rest.substr(0, keep);
    for (const auto& piece : queue) {
      drop(piece.lane, piece.text, piece.told);
      bytes -= piece.text.size();
    }
    queue.clear();
    for (const auto& [id, open_end] : unfinished) {
      if (!open_end) continue;
      Lane& l = lanes.at(id);
      ++l.dropped;
      ++dropped_total;
      l.skipping = true;
    }
    open.reset();
    dangling = false;
    // The counts begin lines of their own.
    const bool ended = keep > 0 ? rest.back() == '\n' : line_start;
    if (!ended) push(0, "\n");
    for (auto& [id, lane] : lanes) {
      if (lane.dropped > 0) push_notice(id, lane);
    }
    made_room();
  }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return stop || !queue.empty(); });
      if (stop) return;
      std::string batch;
      spans.clear();
      for (auto& piece : queue) {
        batch += piece.text;
        spans.push_back(Span{piece.lane, batch.size(), piece.told});
      }
      queue.clear();
      writing = true;
      progress = now();
      sink = sink_of(fd);
      unread = unread_at(fd, sink);
      std::string_view rest = batch;
      while (!rest.empty() && !stop) {
        if (cut_wanted) {
          cut(batch, rest);
          if (rest.empty()) break;
        }
        lock.unlock();
        auto taken = write_some(fd, sink, rest);
        if (taken == std::size_t{0}) wait_writable();
        lock.lock();
        // Nowhere to write: the text is lost.
        const std::size_t gone = taken ? *taken : rest.size();
        if (gone == 0) continue;
        line_start = rest[gone - 1] == '\n';
        rest.remove_prefix(gone);
        bytes -= gone;
        progress = now();
        unread = unread_at(fd, sink);
        made_room();
      }
      bytes -= rest.size();  // left at stop
      writing = false;
      caught_up();
    }
  }

  // At the end of the process: when nothing has been taken for the stall
  // limit, nothing will be, and no count could be told; otherwise the writer
  // cuts what waits. True when it was asked to.
  bool cut_if_read() {
    if (queue.empty() && !writing) return false;
    // A descriptor with nothing left unread has a reader that took it all:
    // it is this thread that had no time to write (a machine under load).
    const auto left = unread_at(fd, sink);
    if (stalled() && !(left && *left == 0)) return false;
    cut_wanted = true;
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    work.notify_one();
    return true;
  }
};

LineOutlet::LineOutlet(int fd, std::size_t byte_limit, Notice notice, std::chrono::milliseconds stall_limit, Now now)
    : core_(std::make_shared<Core>()) {
  core_->fd = fd;
  core_->limit = byte_limit;
  core_->notice = std::move(notice);
  core_->stall_limit = stall_limit;
  core_->now = std::move(now);
  core_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core_->wake < 0) std::abort();  // no descriptor left at start-up
  // The writer takes no signal meant for the process, and a reader that has
  // gone makes its write fail rather than end the process.
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  core_->thread = std::thread([core = core_.get()] { core->run(); });
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LineOutlet::~LineOutlet() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stop = true;
  }
  core_->work.notify_all();
  core_->room.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(core_->wake, &one, sizeof one);
  core_->thread.join();
  ::close(core_->wake);
}

bool LineOutlet::cut_for_exit() {
  std::lock_guard lock(core_->mutex);
  return core_->cut_if_read();
}

std::chrono::milliseconds LineOutlet::stall_limit() const { return core_->stall_limit; }

LineOutlet::LaneId LineOutlet::open_lane(std::string label, Notice notice) {
  std::lock_guard lock(core_->mutex);
  const LaneId id = core_->next_lane++;
  auto& lane = core_->lanes[id];
  lane.label = std::move(label);
  lane.notice = std::move(notice);
  return id;
}

void LineOutlet::relabel(LaneId lane, std::string label) {
  std::lock_guard lock(core_->mutex);
  auto it = core_->lanes.find(lane);
  if (it != core_->lanes.end()) it->second.label = std::move(label);
}

std::optional<LineOutlet::TimePoint> LineOutlet::offer(LaneId lane, std::string_view text,
                                                      std::function<void()> room) {
  std::lock_guard lock(core_->mutex);
  return core_->offer(lane, text, std::move(room));
}

void LineOutlet::pass(LaneId lane, std::string_view text) {
  Core& c = *core_;
  std::unique_lock lock(c.mutex);
  // Woken by any room made (a wake-up for another caller costs one more offer).
  while (auto retry_at = c.offer(lane, text, nullptr)) {
    if (c.stop) return;
    c.room.wait_for(lock, std::max(*retry_at - c.now(), TimePoint::duration::zero()));
  }
}

void LineOutlet::close_lane(LaneId lane) {
  Core& c = *core_;
  std::lock_guard lock(c.mutex);
  auto it = c.lanes.find(lane);
  if (it == c.lanes.end()) return;
  it->second.closed = true;
  it->second.room = nullptr;
  if (c.open == lane) {
    c.dangling = true;
    c.line_ended();
  }
  c.caught_up();
}

bool LineOutlet::flush_until(TimePoint deadline) {
  Core& c = *core_;
  std::unique_lock lock(c.mutex);
  return c.idle.wait_until(lock, deadline, [&c] { return c.queue.empty() && !c.writing; });
}

bool LineOutlet::flush(std::chrono::milliseconds limit) {
  return flush_until(std::chrono::steady_clock::now() + limit);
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
  // One deadline for all: the outlets write at once, each on its own thread.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto* outlet : outlets) (void)outlet->flush_until(deadline);
  // A reader still reading, too slowly for all that waits, gets the count of
  // the lines it will miss: they are dropped, and the counts get as long to
  // go out as the reader may pause and still count as reading.
  std::vector<std::pair<LineOutlet*, LineOutlet::TimePoint>> telling;
  for (auto* outlet : outlets) {
    if (outlet->cut_for_exit()) telling.emplace_back(outlet, std::chrono::steady_clock::now() + outlet->stall_limit());
  }
  for (auto& [outlet, until] : telling) (void)outlet->flush_until(until);
}

void flush_at_exit(LineOutlet& outlet) {
  auto& all = exit_outlets();
  std::lock_guard lock(all.mutex);
  if (all.outlets.empty()) std::atexit([] { flush_line_outlets(kOutletExitFlush); });
  all.outlets.push_back(&outlet);
}

}  // namespace platform::rt
