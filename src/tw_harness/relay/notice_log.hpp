#pragma once
// The relay's NOTICE messages in the log, in bounded form. A relay under load
// may send a NOTICE for every frame, a thousand a second: logged one line
// each they would bury everything else. So a text already shown is counted,
// not shown again, and the count of its repeats follows once a second while
// they go on; at most a few new texts are shown a second, the others are
// counted on one line. Every NOTICE received is thus on a line or in a count.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rt/rt_core.hpp"

namespace tw_harness::relay {

class NoticeLog {
 public:
  using TimePoint = platform::rt::Clock::time_point;
  // Writes one line (by default a warning under the relay's target).
  using Write = std::function<void(std::string_view line)>;

  // Counts are told when the second in which they began is over.
  static constexpr std::chrono::seconds kWindow{1};
  // New texts shown in one second.
  static constexpr std::size_t kNewTextsPerWindow = 3;
  // Texts remembered at once (shown ones whose repeats are being counted).
  static constexpr std::size_t kTextsHeld = 4;

  explicit NoticeLog(Write write = {});
  // Tells the counts still open.
  ~NoticeLog();
  NoticeLog(const NoticeLog&) = delete;
  NoticeLog& operator=(const NoticeLog&) = delete;

  // One NOTICE received at `now`: first the counts of a second that has
  // ended, then the NOTICE's own line ("relay NOTICE: ...") unless its text
  // is being counted or this second's new texts are spent. True when its own
  // line was written.
  bool note(std::string_view message, TimePoint now);
  // Tells the counts of a second that has ended by `now` (for quiet times
  // after a burst).
  void tick(TimePoint now);
  // When the counts now open are due to be told (the end of the second they
  // began in); none while nothing is counted. Whoever feeds the log wakes
  // then and calls `tick`, so a burst's count follows within the second even
  // when nothing else comes.
  std::optional<TimePoint> next_flush() const;
  // Tells every count still open.
  void finish();

 private:
  struct Held {
    std::size_t hash = 0;
    std::size_t size = 0;
    std::string shown;  // bounded for the log
    std::uint64_t repeats = 0;
  };
  void roll(TimePoint now, bool all);

  Write write_;
  std::vector<Held> held_;
  std::optional<TimePoint> window_;  // when the current second began
  std::size_t new_in_window_ = 0;
  std::uint64_t unshown_ = 0;  // new texts over this second's share
};

}  // namespace tw_harness::relay
