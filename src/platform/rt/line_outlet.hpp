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
// one thread of the outlet does the blocking writes. Text comes from lanes
// (one per source); it is whole lines, except that a line longer than its
// source gathers may come in pieces, the last one ending the line. When the
// bytes waiting would pass the bound while the descriptor is still being
// read (the writer wrote something within the stall limit), the text is not
// taken: the caller holds it, stops taking from its source (which slows the
// source down, as a blocking write would) and offers it again once told
// there is room. Only once the writer has written nothing for the stall
// limit (nothing reads) is text dropped, in whole lines, counted for its
// lane; once the lane's lines go out again, or everything waiting has been
// written, one notice line gives the count. Text of one lane keeps its
// order, and each batch of whole lines is written by the one thread, so
// lines of two lanes never mix.
class LineOutlet {
 public:
  using LaneId = std::uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;
  // The notice for `dropped` lines of the lane called `label`, with its line end.
  using Notice = std::function<std::string(const std::string& label, std::uint64_t dropped)>;
  // The time the stall limit is measured in (tests move their own).
  using Now = std::function<TimePoint()>;

  // `fd` stays the caller's and must outlive the outlet.
  LineOutlet(int fd, std::size_t byte_limit, Notice notice, std::chrono::milliseconds stall_limit,
             Now now = &std::chrono::steady_clock::now);
  // Waits for a write in progress (the caller has flushed, or knows the
  // descriptor is read); what is still waiting is not written.
  ~LineOutlet();
  LineOutlet(const LineOutlet&) = delete;
  LineOutlet& operator=(const LineOutlet&) = delete;

  LaneId open_lane(std::string label);
  void relabel(LaneId lane, std::string label);
  // Queues `text` of the lane, or drops it (see above), and returns nothing.
  // When the outlet is full but still being written, leaves the text and
  // returns when its writer will count as stalled: the caller offers the
  // same text again when `room` is called (once, from the outlet's thread,
  // with the outlet locked: it must only hand a wake-up on) or at that time,
  // whichever comes first. Never waits for the descriptor.
  std::optional<TimePoint> offer(LaneId lane, std::string_view text, std::function<void()> room);
  // The lane has no more text (its last line may lack its end); a count of
  // its dropped lines still goes out, and a `room` call it waits for never
  // comes.
  void close_lane(LaneId lane);
  // Waits until everything handed over, notices included, is written, at
  // most `limit`. True when it all went out.
  bool flush(std::chrono::milliseconds limit);
  // Lines dropped so far, all lanes together.
  std::uint64_t dropped() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Flushes every outlet that is flushed at the end of the process, each at
// most `limit`: called by the normal exit and by end_process_now.
void flush_line_outlets(std::chrono::milliseconds limit);

// Registers `outlet` (which then must live to the end of the process) to be
// flushed at the end of the process.
void flush_at_exit(LineOutlet& outlet);

// How long the end of the process waits for an outlet that nothing reads.
inline constexpr std::chrono::milliseconds kOutletExitFlush{1000};

}  // namespace platform::rt
