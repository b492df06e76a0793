// A bounded outlet for text lines going to a descriptor that may stop being
// read (a paused pager, a stuck log shipper).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::rt {

// Callers (the io thread) hand over text and never wait on the descriptor:
// one thread of the outlet writes it. Text comes from lanes (one per
// source); it is whole lines, except that a line longer than its source
// gathers may come in pieces, the last one ending the line.
//
// The writer never blocks in a write: it gives the descriptor what it takes
// at once and waits for it to take more, without touching the descriptor's
// status flags, which other processes may share (a socket gets sends that
// do not wait; a pipe, a FIFO or a terminal gets a write no larger than one
// it has room for once poll says so; a regular file takes every write at
// once). So "being read" means progress: any byte the reader takes (seen in
// what is left unread at a pipe or socket) counts, whatever the size of a
// write.
//
// When the bytes waiting would pass the bound while the descriptor is still
// being read (something was taken within the stall limit), the text is not
// taken: the caller holds it, stops taking from its source (which slows the
// source down, as a blocking write would) and offers it again once told
// there is room. Only once nothing has been taken for the stall limit
// (nothing reads) is text dropped, in whole lines, counted for its lane;
// once the lane's lines go out again, or everything waiting has been
// written, one notice line gives the count.
//
// Text of one lane keeps its order, and lines of two lanes never mix: while
// a lane's line is open (its first pieces are in, its end is not), other
// lanes' text waits with its callers, so a long line goes out whole. Only a
// line whose source stops sending for the stall limit, or that other lanes
// have waited behind for kOpenLineHold, is ended there (its rest follows on
// a line of its own), so one source cannot hold the others for good.
class LineOutlet {
 public:
  using LaneId = std::uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;
  // The notice for `dropped` lines of the lane called `label`, with its line end.
  using Notice = std::function<std::string(const std::string& label, std::uint64_t dropped)>;
  // The time the stall limit is measured in (tests move their own).
  using Now = std::function<TimePoint()>;

  // The longest other lanes wait behind one open line while its source
  // still sends pieces.
  static constexpr std::chrono::seconds kOpenLineHold{10};

  // `fd` stays the caller's and must outlive the outlet. `notice` serves the
  // lanes opened without one of their own.
  LineOutlet(int fd, std::size_t byte_limit, Notice notice, std::chrono::milliseconds stall_limit,
             Now now = &std::chrono::steady_clock::now);
  // Stops the writer (a write in progress ends; nothing waits for the
  // descriptor): what is still waiting is not written.
  ~LineOutlet();
  LineOutlet(const LineOutlet&) = delete;
  LineOutlet& operator=(const LineOutlet&) = delete;

  LaneId open_lane(std::string label, Notice notice = {});
  void relabel(LaneId lane, std::string label);
  // Queues `text` of the lane, or drops it (see above), and returns nothing.
  // When the outlet is full but still being written, or another lane's line
  // is open, leaves the text and returns a time to offer it again (at the
  // latest when its writer would count as stalled): the caller offers the
  // same text again when `room` is called (once, with the outlet locked,
  // from its thread or from another caller's: it must only hand a wake-up
  // on) or at that time, whichever comes first. Never waits.
  std::optional<TimePoint> offer(LaneId lane, std::string_view text, std::function<void()> room);
  // For callers that may wait (a logger): offers `text` until it is taken
  // or dropped, waiting on this thread meanwhile for the times offer gives
  // (so never past the moment the writer counts as stalled, nor past the
  // end of another lane's open line).
  void pass(LaneId lane, std::string_view text);
  // The lane has no more text (its last line may lack its end); a count of
  // its dropped lines still goes out, and a `room` call it waits for never
  // comes.
  void close_lane(LaneId lane);
  // Waits until everything handed over, notices included, is written, at
  // most until `deadline` (of the steady clock, whatever the outlet's time).
  // True when it all went out.
  bool flush_until(TimePoint deadline);
  bool flush(std::chrono::milliseconds limit);
  // Lines dropped so far, all lanes together.
  std::uint64_t dropped() const;
  // For the end of the process, once flushing has run out of time: when the
  // descriptor is still being read (something was taken within the stall
  // limit), what waits is dropped in whole lines (the line being written
  // goes out to its end) and counted, and the counts are queued. True then:
  // flush_until tells when they are out. False when everything went out or
  // nothing reads (nothing could be told).
  bool cut_for_exit();
  std::chrono::milliseconds stall_limit() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Flushes every outlet that is flushed at the end of the process, all of
// them within `limit`: called by the normal exit and by end_process_now.
// An outlet still being read when the limit runs out drops what waits and
// tells its count, which gets at most the outlet's stall limit more.
void flush_line_outlets(std::chrono::milliseconds limit);

// Registers `outlet` (which then must live to the end of the process) to be
// flushed at the end of the process.
void flush_at_exit(LineOutlet& outlet);

// How long the end of the process waits for outlets that nothing reads.
inline constexpr std::chrono::milliseconds kOutletExitFlush{1000};

}  // namespace platform::rt
