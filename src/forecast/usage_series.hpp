#pragma once

#include "core/json.hpp"
#include "forecast/usage_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovo::forecast {

// One reading of one of the provider's windows, as kept in the user's usage series.
struct UsageReading {
  std::int64_t atMs = 0; // when the provider was read
  std::string provider;
  std::string window; // the window's label ("5-hour", "Weekly")
  std::optional<double> durationMinutes;
  double remainingPercent = 0;
  std::optional<std::int64_t> resetsAtMs;
  Json rest = Json::object(); // members this version does not know, written back as they were
};

// A reading from its stored form; nullopt when a member it needs is missing or malformed.
std::optional<UsageReading> usageReadingFromJson(const Json& j);
Json toJson(const UsageReading& r);

// Readings kept per provider and window, and how old the oldest may be: enough for a week-long
// window's pace, small enough to rewrite whole at every reading.
inline constexpr std::size_t MAX_READINGS_PER_WINDOW = 200;
inline constexpr std::int64_t MAX_READING_AGE_MS = 8LL * 24 * 60 * 60 * 1000;
// A rise in remaining percent larger than this is the window resetting, not rounding.
inline constexpr double RESET_RISE_POINTS = 0.5;

// The readings of one window since its last reset, oldest first. A reading earlier than the one
// before it (the clock stepped back) also starts afresh: no pace is measured across it.
std::vector<UsageReading> currentPeriod(const std::vector<UsageReading>& readings,
                                        const std::string& provider, const std::string& window);

// The series with the usage record's windows added (those with a label and a remaining
// percent), each window cut to its current period and bounded. A record without figures adds
// nothing.
std::vector<UsageReading> withReadingsOf(std::vector<UsageReading> series, const UsageRecord& usage);

// The user's usage series; empty when there is none or it cannot be read.
std::vector<UsageReading> loadUsageSeries(const std::string& path);
// Rewrites the series whole (temporary file and rename). Throws tovo::Error on failure.
void saveUsageSeries(const std::string& path, const std::vector<UsageReading>& series);
// Adds the record's readings to the user's series. Never fails: the series only informs
// projections, so a file that cannot be written costs a reading, never the usage read.
void recordUsageReadings(const UsageRecord& usage);

} // namespace tovo::forecast
