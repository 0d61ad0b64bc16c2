#pragma once
// UTC date-times with nanosecond resolution and their RFC 3339 text.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel {

// A UTC instant: whole seconds since 1970-01-01T00:00:00Z plus nanoseconds.
// The representable range is the years -262143 to 262142, so that an instant
// plus any retention accepted at start-up stays representable.
struct UtcTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // always below 1'000'000'000

  static constexpr std::int64_t kMinSecs = -8334601228800;  // -262143-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSecs = 8210266876799;   // +262142-12-31T23:59:59Z

  // The current wall-clock time.
  [[nodiscard]] static UtcTime now() noexcept;
  // The instant `seconds` later, or nullopt when it leaves the representable range.
  [[nodiscard]] std::optional<UtcTime> plus_seconds(std::uint64_t seconds) const noexcept;
  // The instant one nanosecond later (saturating at the end of the range).
  [[nodiscard]] UtcTime next_nanosecond() const noexcept;

  // RFC 3339 text ending in "Z"; the fraction has 3, 6 or 9 digits, the
  // fewest that show every non-zero digit, and is left out when zero.
  [[nodiscard]] std::string to_rfc3339() const;
  // RFC 3339 text with exactly six fractional digits (log timestamps).
  [[nodiscard]] std::string to_rfc3339_micros() const;

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// Calendar helpers (proleptic Gregorian).
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
[[nodiscard]] constexpr std::int64_t days_from_civil(CivilDate d) noexcept {
  const std::int64_t y = d.year - (d.month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<std::uint64_t>(y - era * 400);
  const std::uint64_t mp = (d.month + 9) % 12;
  const std::uint64_t doy = (153 * mp + 2) / 5 + d.day - 1;
  const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
[[nodiscard]] CivilDate civil_from_days(std::int64_t days) noexcept;

static_assert(UtcTime::kMinSecs == days_from_civil({-262143, 1, 1}) * 86400);
static_assert(UtcTime::kMaxSecs == days_from_civil({262142, 12, 31}) * 86400 + 86399);

}  // namespace ostrel
