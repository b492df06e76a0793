#pragma once
// Calendar text of instants (RFC 3339) and the compact duration form.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace platform::time {

enum class Fraction {
  none,    // whole seconds, the fraction is dropped
  millis,  // always exactly three places
  micros,  // always exactly six places
  nanos,   // always exactly nine places
  automatic,  // none when zero, else the fewest of 3, 6 or 9 places that show it
};

enum class OffsetStyle {
  z,        // UTC offset written as "Z"
  numeric,  // always "+hh:mm" / "-hh:mm" ("+00:00" for UTC)
};

struct Rfc3339Options {
  Fraction fraction = Fraction::none;
  OffsetStyle offset_style = OffsetStyle::numeric;
  // Offset east of UTC in minutes (-1439..1439). With OffsetStyle::z and a
  // zero offset "Z" is written; a non-zero offset is always numeric.
  int offset_minutes = 0;
};

// The calendar covers the local dates -262143-01-01 .. +262142-12-31.

// RFC 3339 text of the instant `unix_seconds` + `nanos` (0..999'999'999)
// shown at the given offset. Years 0..9999 have four digits; others are
// written with a sign and at least four digits. nullopt when the local
// date falls outside that range, nanos is out of range or
// the offset is invalid.
std::optional<std::string> format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos,
                                          const Rfc3339Options& options = {});
std::optional<std::string> format_rfc3339(std::chrono::system_clock::time_point t,
                                          const Rfc3339Options& options = {});

// Shorthands for the common UTC forms.
// "2025-01-02T03:04:05+00:00" style with the given fraction.
std::string utc_rfc3339(std::chrono::system_clock::time_point t,
                        Fraction fraction = Fraction::none);
// "2025-01-02T03:04:05.678Z" style with the given fraction.
std::string utc_rfc3339_z(std::chrono::system_clock::time_point t,
                          Fraction fraction = Fraction::none);

// Compact human form of a duration: "10s", "12.5s", "950ms", "1.5µs",
// "7ns", "0ns" (seconds from one second up; below that ms, µs or ns; only
// the decimals needed). Negative durations get a leading "-".
std::string format_duration(std::chrono::nanoseconds d);

// Splits a time point into whole seconds (floor) and nanoseconds.
struct UnixTime {
  std::int64_t seconds;
  std::uint32_t nanos;
};
UnixTime to_unix(std::chrono::system_clock::time_point t);

}  // namespace platform::time
