#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovo {

// Milliseconds since the Unix epoch. Tests may replace the source with setClockForTesting.
std::int64_t nowMs();
// "2026-12-15T08:20:03.123Z"
std::string nowIso();
std::string isoFromMs(std::int64_t ms);
// Parses the ISO 8601 forms a browser's Date.parse accepts for our records: a date, a date
// with time (minutes, seconds, fractions), "Z" or a +hh:mm offset. Date-time forms without a
// zone are read as UTC. nullopt when the text is not such a time.
std::optional<std::int64_t> parseIsoMs(std::string_view text);

// A moment as local date and time for reports, in the form a browser prints by default
// ("12/15/2026, 8:20:03 AM"), in the process's time zone (TZ).
std::string localDateTimeText(std::int64_t ms);

// Calendar arithmetic (proleptic Gregorian, UTC): days since 1970-01-01, and month lengths (0 for
// a month outside 1-12).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day);
int daysInMonth(int year, int month);

void setClockForTesting(std::function<std::int64_t()> clock);
void resetClockForTesting();

// Monotonic milliseconds, for durations.
std::int64_t steadyMs();

} // namespace tovo
