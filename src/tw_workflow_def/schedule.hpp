#pragma once
// Cron schedules in an IANA time zone and the typed schedule of a trigger.
//
// A cron expression has five fields: minute (0-59), hour (0-23), day of
// month (1-31), month (1-12 or JAN-DEC), day of week (0-7 or SUN-SAT, 0 and
// 7 both Sunday); each a "*", a list with ",", ranges with "-" and steps
// with "/"; names in any letter case. When both day fields are restricted a
// day matches when either does. Times are searched in the zone's local
// wall clock: a local time that a daylight-saving change skips does not
// fire, and one it repeats fires once, at its first instant after the
// cursor. UTC is built in; every other zone comes from the host's
// time-zone database (tzdata), looked up by exact IANA name.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw_workflow_def/error.hpp"

namespace tw_workflow_def::schedule {

class CronSchedule {
 public:
  // Invalid "unknown timezone '{}': ...", "invalid cron expression '{}': ...;
  // expected 5 fields: ..." or "cron expression '{}' never fires (...)".
  static Result<CronSchedule> parse(std::string_view expression, std::optional<std::string_view> timezone);

  // Up to `count` fire times strictly after `after`, each later than the
  // one before; fewer when the schedule has no further occurrence.
  std::vector<std::chrono::sys_seconds> upcoming(std::chrono::system_clock::time_point after,
                                                 std::size_t count) const;
  // The zone's IANA name (UTC when the definition names none).
  const std::string& timezone() const;
  // The zone's offset east of UTC at `t`, in minutes.
  int offset_minutes_at(std::chrono::sys_seconds t) const;
  // `t` in RFC 3339 form at the zone's offset ("+00:00" for UTC, never "Z").
  std::string format_local(std::chrono::sys_seconds t) const;

  CronSchedule(CronSchedule&&) noexcept;
  CronSchedule& operator=(CronSchedule&&) noexcept;
  ~CronSchedule();

  struct Impl;

 private:
  explicit CronSchedule(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A fixed interval, in seconds.
struct Interval {
  std::uint64_t seconds = 0;
};

using TriggerSchedule = std::variant<CronSchedule, Interval>;

}  // namespace tw_workflow_def::schedule

namespace tw_workflow_def {
using schedule::CronSchedule;
using schedule::Interval;
using schedule::TriggerSchedule;
}  // namespace tw_workflow_def
