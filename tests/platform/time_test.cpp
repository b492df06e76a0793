#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace t = platform::time;
using namespace std::chrono_literals;

TEST(Time, Rfc3339Table) {
  struct Case {
    std::int64_t secs;
    std::uint32_t nanos;
    t::Fraction fraction;
    t::OffsetStyle style;
    int offset;
    const char* expected;
  };
  using F = t::Fraction;
  using S = t::OffsetStyle;
  const std::int64_t base = 1735787045;  // 2025-01-02T03:04:05Z
  const Case cases[] = {
      {base, 0, F::none, S::numeric, 0, "2025-01-02T03:04:05+00:00"},
      {base, 0, F::none, S::z, 0, "2025-01-02T03:04:05Z"},
      {base, 678'000'000, F::millis, S::z, 0, "2025-01-02T03:04:05.678Z"},
      {base, 0, F::millis, S::z, 0, "2025-01-02T03:04:05.000Z"},
      {base, 678'999'999, F::millis, S::z, 0, "2025-01-02T03:04:05.678Z"},
      {base, 678'999'999, F::none, S::z, 0, "2025-01-02T03:04:05Z"},
      {base, 5, F::micros, S::z, 0, "2025-01-02T03:04:05.000000Z"},
      {base, 5, F::nanos, S::z, 0, "2025-01-02T03:04:05.000000005Z"},
      // Automatic: the fewest of 0, 3, 6 or 9 places.
      {base, 0, F::automatic, S::numeric, 0, "2025-01-02T03:04:05+00:00"},
      {base, 500'000'000, F::automatic, S::numeric, 0, "2025-01-02T03:04:05.500+00:00"},
      {base, 120'000, F::automatic, S::numeric, 0, "2025-01-02T03:04:05.000120+00:00"},
      {base, 100'000'001, F::automatic, S::numeric, 0, "2025-01-02T03:04:05.100000001+00:00"},
      // Offsets move the local time; a non-zero offset is numeric even with Z.
      {base, 0, F::none, S::z, 330, "2025-01-02T08:34:05+05:30"},
      {base, 0, F::none, S::numeric, -300, "2025-01-01T22:04:05-05:00"},
      {base, 0, F::none, S::numeric, -45, "2025-01-02T02:19:05-00:45"},
      {base, 0, F::none, S::numeric, 1439, "2025-01-03T03:03:05+23:59"},
      // Before the epoch, leap day, calendar edges.
      {-1, 999'000'000, F::millis, S::z, 0, "1969-12-31T23:59:59.999Z"},
      {1709208000, 0, F::none, S::z, 0, "2024-02-29T12:00:00Z"},
      {253402300799, 0, F::none, S::z, 0, "9999-12-31T23:59:59Z"},
      {253402300800, 0, F::none, S::z, 0, "+10000-01-01T00:00:00Z"},
      {-62135596800, 0, F::none, S::z, 0, "0001-01-01T00:00:00Z"},
      {-62167219200, 0, F::none, S::z, 0, "0000-01-01T00:00:00Z"},
      {-62198755200, 0, F::none, S::z, 0, "-0001-01-01T00:00:00Z"},
      {-8334601228800, 0, F::none, S::z, 0, "-262143-01-01T00:00:00Z"},
      {8210266876799, 0, F::none, S::z, 0, "+262142-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    auto text = t::format_rfc3339(c.secs, c.nanos, t::Rfc3339Options{c.fraction, c.style, c.offset});
    ASSERT_TRUE(text.has_value()) << c.expected;
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(Time, Rfc3339OutOfRangeIsReported) {
  EXPECT_FALSE(t::format_rfc3339(-8334601228801, 0).has_value());
  EXPECT_FALSE(t::format_rfc3339(8210266876800, 0).has_value());
  // The local date decides: UTC fits, the offset pushes it past the end.
  EXPECT_TRUE(t::format_rfc3339(8210266876799, 0, {t::Fraction::none, t::OffsetStyle::z, 0}));
  EXPECT_FALSE(t::format_rfc3339(8210266876799, 0, {t::Fraction::none, t::OffsetStyle::z, 60}));
  EXPECT_FALSE(t::format_rfc3339(INT64_MAX, 0).has_value());
  EXPECT_FALSE(t::format_rfc3339(INT64_MIN, 0).has_value());
  EXPECT_FALSE(t::format_rfc3339(0, 1'000'000'000).has_value());
  EXPECT_FALSE(t::format_rfc3339(0, 0, {t::Fraction::none, t::OffsetStyle::z, 1440}).has_value());
}

TEST(Time, TimePointShorthands) {
  const auto tp = std::chrono::system_clock::time_point(1735787045s + 678ms);
  EXPECT_EQ(t::utc_rfc3339_z(tp, t::Fraction::millis), "2025-01-02T03:04:05.678Z");
  EXPECT_EQ(t::utc_rfc3339(tp), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(t::utc_rfc3339(tp, t::Fraction::automatic), "2025-01-02T03:04:05.678+00:00");
  const auto before = std::chrono::system_clock::time_point(-1500ms);
  EXPECT_EQ(t::utc_rfc3339_z(before, t::Fraction::millis), "1969-12-31T23:59:58.500Z");
  const auto u = t::to_unix(before);
  EXPECT_EQ(u.seconds, -2);
  EXPECT_EQ(u.nanos, 500'000'000u);
}

TEST(Time, CompactDurations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* expected;
  };
  const Case cases[] = {
      {10s, "10s"},
      {12500ms, "12.5s"},
      {30s, "30s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {3600s, "3600s"},
      {950ms, "950ms"},
      {125ms, "125ms"},
      {1ms + 500us, "1.5ms"},
      {2us, "2\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {999ns, "999ns"},
      {0ns, "0ns"},
      {-2500ms, "-2.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::format_duration(c.d), c.expected);
}
