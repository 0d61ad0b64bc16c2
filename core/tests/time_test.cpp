/*
 * Checks how a time, held as seconds since 1970 plus nanoseconds, is printed, advanced and
 * compared. Cases sit at the limits: leap day, times before 1970, the last representable second
 * and the carry between the two fields.
 */
#include "ostrel/core/time.hpp"

#include <gtest/gtest.h>

namespace {

using ostrel::UtcTime;

TEST(UtcTime, FractionUsesThreeSixOrNineDigits) {
  // 2025-03-01T08:15:30Z
  const std::int64_t secs = 1740816930;
  const struct {
    std::uint32_t nanos;
    const char* text;
  } cases[] = {
      {0, "2025-03-01T08:15:30Z"},
      {100'000'000, "2025-03-01T08:15:30.100Z"},
      {123'000'000, "2025-03-01T08:15:30.123Z"},
      {123'400'000, "2025-03-01T08:15:30.123400Z"},
      {123'456'000, "2025-03-01T08:15:30.123456Z"},
      {123'456'700, "2025-03-01T08:15:30.123456700Z"},
      {123'456'789, "2025-03-01T08:15:30.123456789Z"},
      {1, "2025-03-01T08:15:30.000000001Z"},
      {1'000, "2025-03-01T08:15:30.000001Z"},
  };
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  for (const auto& c : cases) EXPECT_EQ((UtcTime{secs, c.nanos}.to_rfc3339()), c.text);
}

TEST(UtcTime, CalendarEdges) {
  EXPECT_EQ((UtcTime{0, 0}.to_rfc3339()), "1970-01-01T00:00:00Z");
  EXPECT_EQ((UtcTime{-1, 0}.to_rfc3339()), "1969-12-31T23:59:59Z");
  EXPECT_EQ((UtcTime{951782400, 0}.to_rfc3339()), "2000-02-29T00:00:00Z");
  EXPECT_EQ((UtcTime{253402300799, 0}.to_rfc3339()), "9999-12-31T23:59:59Z");
  // Years beyond four digits carry a plus sign.
  EXPECT_EQ((UtcTime{UtcTime::kMaxSecs, 0}.to_rfc3339()), "+262142-12-31T23:59:59Z");
  // The micros form has six digits even when the fraction is zero.
  EXPECT_EQ((UtcTime{1740816930, 5'000}.to_rfc3339_micros()), "2025-03-01T08:15:30.000005Z");
  EXPECT_EQ((UtcTime{1740816930, 0}.to_rfc3339_micros()), "2025-03-01T08:15:30.000000Z");
}

TEST(UtcTime, AddingSecondsStopsAtTheEndOfTheRange) {
  const UtcTime t{1740816930, 42};
  EXPECT_EQ(t.plus_seconds(86400), (UtcTime{1740816930 + 86400, 42}));
  // The largest step that fits lands on kMaxSecs itself with the nanoseconds kept; one second more
  // gives no value.
  EXPECT_EQ(t.plus_seconds(UtcTime::kMaxSecs - t.secs), (UtcTime{UtcTime::kMaxSecs, 42}));
  EXPECT_FALSE(t.plus_seconds(UtcTime::kMaxSecs - t.secs + 1));
  // Converted to a signed number this would be -1, so it must be refused before any such addition.
  EXPECT_FALSE(t.plus_seconds(UINT64_MAX));
}

TEST(UtcTime, OrderingAndNextNanosecond) {
  const UtcTime t{10, 999'999'999};
  EXPECT_EQ(t.next_nanosecond(), (UtcTime{11, 0}));
  EXPECT_LT(t, t.next_nanosecond());
  const UtcTime now = UtcTime::now();
  EXPECT_GT(now.secs, 1'700'000'000);
  EXPECT_LT(now.nanos, 1'000'000'000u);
}

}  // namespace
