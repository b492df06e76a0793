/*
 * Turns clock values into RFC 3339 timestamps and durations into short text with a unit. A time
 * point is first split by to_unix into whole seconds and nanoseconds; the main format_rfc3339 then
 * checks its input, shifts the time by the offset, converts the day count to a calendar date and
 * appends the fields in order. Input outside the accepted ranges gives an empty optional, which
 * the two UTC helpers dereference unchecked. Nothing is shared between calls.
 */
#include "platform/time.hpp"

#include <cstdio>
#include <cstdlib>

namespace platform::time {
namespace {

constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count since 1970-01-01.
constexpr Civil civil_from_days(std::int64_t z) {
  // Moves day 0 to 0000-03-01. With years that begin in March the leap day comes last, so it does
  // not disturb the month arithmetic. Day 0 of 1970 becomes 719468: era 4, day 135080 of that era.
  z += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 from a negative z makes the truncating
  // division round down, so doe stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year. The last term matters only on
  // the era's final day, which would otherwise land in year 400 instead of 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and (153 * mp + 2) / 5 is the number of days before month mp.
  // Day 306 gives mp 10 and day 1: 1 January.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return Civil{y, m, d};
}

// C++ division truncates towards zero; this rounds down, so -1 over 86400 is -1, not 0. b must not
// be zero.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The width is a minimum: 7 in width 2 gives "07", while a longer number keeps all its digits.
void append_padded(std::string& out, std::uint64_t value, int width) {
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%0*llu", width, static_cast<unsigned long long>(value));
  out.append(buf, static_cast<std::size_t>(n));
}

// Decimal digits of `value` / 10^`digits` after the point, trailing zeros
// removed.
void append_trimmed_fraction(std::string& out, std::uint64_t value, int digits) {
  std::string frac;
  // Leading zeros carry the place value: 50 with 3 digits becomes "050" and then ".05". Zero loses
  // all its digits and adds no point.
  append_padded(frac, value, digits);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) {
    out.push_back('.');
    out += frac;
  }
}

}  // namespace

UnixTime to_unix(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounding down keeps the nanoseconds non-negative before 1970: -1 ns is second -1 plus
  // 999999999 ns.
  const std::int64_t secs = floor_div(ns, 1'000'000'000);
  return UnixTime{secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000)};
}

std::optional<std::string> format_rfc3339(std::int64_t unix_seconds, std::uint32_t nanos,
                                          const Rfc3339Options& options) {
  if (nanos > 999'999'999) return std::nullopt;
  // Less than 24 hours either way, so the shift below crosses at most one midnight and one
  // correction is enough.
  if (options.offset_minutes < -1439 || options.offset_minutes > 1439) return std::nullopt;
  // Days are bounded well inside int64 for any input: |unix_seconds| / 86400.
  const std::int64_t day_secs = 86'400;
  std::int64_t days = floor_div(unix_seconds, day_secs);
  std::int64_t secs_of_day = unix_seconds % day_secs;
  if (secs_of_day < 0) secs_of_day += day_secs;
  // Second -1 is day -1, 86399 s. At +60 minutes that makes 89999 s, which wraps to 3599 s on day
  // 0: 00:59:59+01:00.
  secs_of_day += options.offset_minutes * 60;
  if (secs_of_day < 0) {
    secs_of_day += day_secs;
    --days;
  } else if (secs_of_day >= day_secs) {
    secs_of_day -= day_secs;
    ++days;
  }
  // Reject before converting: far outside the calendar the civil arithmetic
  // could overflow.
  if (days < -100'000'000 || days > 100'000'000) return std::nullopt;
  const Civil date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) return std::nullopt;

  std::string out;
  out.reserve(40);
  if (date.year >= 0 && date.year <= 9999) {
    append_padded(out, static_cast<std::uint64_t>(date.year), 4);
  } else {
    // Years outside four digits carry a sign, and the digits are written from the absolute value:
    // 12345 gives "+12345", -1 gives "-0001".
    out.push_back(date.year < 0 ? '-' : '+');
    append_padded(out, static_cast<std::uint64_t>(std::llabs(date.year)), 4);
  }
  out.push_back('-');
  append_padded(out, date.month, 2);
  out.push_back('-');
  append_padded(out, date.day, 2);
  out.push_back('T');
  append_padded(out, static_cast<std::uint64_t>(secs_of_day / 3600), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(secs_of_day / 60 % 60), 2);
  out.push_back(':');
  append_padded(out, static_cast<std::uint64_t>(secs_of_day % 60), 2);

  switch (options.fraction) {
    case Fraction::none:
      break;
    case Fraction::millis:
      out.push_back('.');
      // The fraction is cut, not rounded, so 999999999 ns gives .999 and never has to carry into
      // the seconds.
      append_padded(out, nanos / 1'000'000, 3);
      break;
    case Fraction::micros:
      out.push_back('.');
      append_padded(out, nanos / 1'000, 6);
      break;
    case Fraction::nanos:
      out.push_back('.');
      append_padded(out, nanos, 9);
      break;
    case Fraction::automatic:
      if (nanos == 0) break;
      out.push_back('.');
      // Picks the shortest of 3, 6 or 9 digits that loses nothing: 120000000 gives .120, 1500000
      // gives .001500.
      if (nanos % 1'000'000 == 0) {
        append_padded(out, nanos / 1'000'000, 3);
      } else if (nanos % 1'000 == 0) {
        append_padded(out, nanos / 1'000, 6);
      } else {
        append_padded(out, nanos, 9);
      }
      break;
  }

  // Z stands only for a zero offset; any other offset is written in numbers even when the z style
  // is chosen.
  if (options.offset_minutes == 0 && options.offset_style == OffsetStyle::z) {
    out.push_back('Z');
  } else {
    const int off = options.offset_minutes;
    // The sign is written apart from the hours, since -30 / 60 is 0 and would lose it; -30 gives
    // "-00:30".
    out.push_back(off < 0 ? '-' : '+');
    const int abs_off = off < 0 ? -off : off;
    append_padded(out, static_cast<std::uint64_t>(abs_off / 60), 2);
    out.push_back(':');
    append_padded(out, static_cast<std::uint64_t>(abs_off % 60), 2);
  }
  return out;
}

std::optional<std::string> format_rfc3339(std::chrono::system_clock::time_point t,
                                          const Rfc3339Options& options) {
  const UnixTime u = to_unix(t);
  return format_rfc3339(u.seconds, u.nanos, options);
}

std::string utc_rfc3339(std::chrono::system_clock::time_point t, Fraction fraction) {
  // Every system_clock value (±292 years around 1970) is inside the calendar.
  return *format_rfc3339(t, Rfc3339Options{fraction, OffsetStyle::numeric, 0});
}

std::string utc_rfc3339_z(std::chrono::system_clock::time_point t, Fraction fraction) {
  return *format_rfc3339(t, Rfc3339Options{fraction, OffsetStyle::z, 0});
}

std::string format_duration(std::chrono::nanoseconds d) {
  std::string out;
  std::int64_t count = d.count();
  std::uint64_t ns;
  if (count < 0) {
    out.push_back('-');
    // For -5 this computes 4 and adds 1 after the cast, so no signed value leaves its range.
    ns = static_cast<std::uint64_t>(-(count + 1)) + 1;  // safe for INT64_MIN
  } else {
    ns = static_cast<std::uint64_t>(count);
  }
  // Uses the largest unit with a non-zero whole part. The digit count passed on must match the
  // divisor's zeros: 1050 ns leaves 50 of 3 digits, hence 1.05 microseconds. Zero comes out as
  // "0ns".
  if (ns >= 1'000'000'000) {
    out += std::to_string(ns / 1'000'000'000);
    append_trimmed_fraction(out, ns % 1'000'000'000, 9);
    out += "s";
  } else if (ns >= 1'000'000) {
    out += std::to_string(ns / 1'000'000);
    append_trimmed_fraction(out, ns % 1'000'000, 6);
    out += "ms";
  } else if (ns >= 1'000) {
    out += std::to_string(ns / 1'000);
    append_trimmed_fraction(out, ns % 1'000, 3);
    out += "\u00b5s";
  } else {
    out += std::to_string(ns);
    out += "ns";
  }
  return out;
}

}  // namespace platform::time
