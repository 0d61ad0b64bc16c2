/*
 * Turns UTC times held as seconds and nanoseconds into RFC 3339 text and does small steps of
 * arithmetic on them. Both text forms go through date_and_clock, which splits the seconds into
 * whole days and a remainder and has civil_from_days turn the days into a date. now() keeps the
 * nanosecond part non-negative even before 1970, so the formatters can print it without a sign.
 */
#include "ostrel/core/time.hpp"

#include <fmt/format.h>

#include <chrono>

namespace ostrel {

namespace {

constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

std::string date_and_clock(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 1970 need flooring: -1 gives day 0 and rem -1,
  // corrected to day -1 and 86399, which prints as 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const CivilDate d = civil_from_days(days);
  // Years outside 0..9999 carry an explicit sign, as RFC 3339 extended years do.
  std::string year = (d.year >= 0 && d.year <= 9999) ? fmt::format("{:04}", d.year)
                                                     : fmt::format("{:+05}", d.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", year, d.month, d.day, rem / 3600,
                     rem / 60 % 60, rem % 60);
}

}  // namespace

CivilDate civil_from_days(std::int64_t z) noexcept {
  // Moves day 0 to 0000-03-01, so a leap day falls at the end of a counted year.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::uint64_t>(z - era * 146097);
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts months from March. For 1970-01-01, y is 1969 and mp is 10, so m is 1 and the year
  // goes up to 1970.
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2 ? 1 : 0), m, d};
}

UtcTime UtcTime::now() noexcept {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::int64_t secs = ns / kNanosPerSec;
  std::int64_t frac = ns % kNanosPerSec;
  if (frac < 0) {
    frac += kNanosPerSec;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(frac)};
}

std::optional<UtcTime> UtcTime::plus_seconds(std::uint64_t seconds) const noexcept {
  // Comparing with the room left below kMaxSecs avoids overflowing the sum.
  if (seconds > static_cast<std::uint64_t>(kMaxSecs - secs)) return std::nullopt;
  return UtcTime{secs + static_cast<std::int64_t>(seconds), nanos};
}

UtcTime UtcTime::next_nanosecond() const noexcept {
  if (nanos + 1 < kNanosPerSec) return {secs, nanos + 1};
  // At the very last nanosecond the same time comes back, so the result is not strictly later
  // there.
  if (secs == kMaxSecs) return *this;
  return {secs + 1, 0};
}

std::string UtcTime::to_rfc3339() const {
  std::string out = date_and_clock(secs);
  // Picks the shortest of 0, 3, 6 or 9 digits that loses nothing: 120000 gives .000120.
  if (nanos == 0) {
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}", nanos);
  }
  out += 'Z';
  return out;
}

std::string UtcTime::to_rfc3339_micros() const {
  // Truncates, never rounds: 123456789 gives .123456.
  return fmt::format("{}.{:06}Z", date_and_clock(secs), nanos / 1'000);
}

}  // namespace ostrel
