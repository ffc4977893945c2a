/*
 * Keeps the user's usage series, a JSON file of per-window readings. recordUsageReadings turns a
 * record's windows into readings, loads the stored series, merges the two with withReadingsOf and
 * rewrites the file whole. currentPeriod splits one window's readings at resets and at clock steps
 * back, and withReadingsOf keeps only each window's current period, capped by age and count.
 * Members a reading does not know travel in `rest`, so they survive the round trip.
 */
#include "forecast/usage_series.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace tovo::forecast {

namespace {

// A series file larger than this was not written by us: it is read as empty and replaced.
constexpr std::size_t MAX_SERIES_BYTES = 4 * 1024 * 1024;

// The members usageReadingFromJson reads itself. Every other key goes to `rest`, so a name added
// here that toJson does not write would be dropped on the next save.
const std::set<std::string> KNOWN = {"at",      "provider", "window", "durationMinutes", "remainingPercent",
                                     "resetsAt"};

bool sameWindow(const UsageReading& r, const std::string& provider, const std::string& window) {
  return r.provider == provider && r.window == window;
}

// The record's windows as readings: those with a label and a remaining percent, of a known
// provider.
std::vector<UsageReading> readingsOf(const UsageRecord& usage) {
  std::vector<UsageReading> out;
  const std::string provider = usage.provider.value_or("");
  if (provider.empty()) return out;
  const auto checked = usage.checkedAt ? parseIsoMs(*usage.checkedAt) : std::nullopt;
  // A missing or unparseable checkedAt stamps the readings with the current time; all of one
  // record's readings share one time.
  const std::int64_t at = checked.value_or(nowMs());
  for (const UsageWindow& w : usage.windowList()) {
    // Non-finite percents are skipped because a NaN would make the rise comparisons in
    // currentPeriod always false.
    if (!w.label || w.label->empty() || !w.remainingPercent || !std::isfinite(*w.remainingPercent)) continue;
    UsageReading r;
    r.atMs = at;
    r.provider = provider;
    r.window = *w.label;
    r.durationMinutes = w.durationMinutes;
    r.remainingPercent = *w.remainingPercent;
    if (w.resetsAt) r.resetsAtMs = parseIsoMs(*w.resetsAt);
    out.push_back(std::move(r));
  }
  return out;
}

} // namespace

std::optional<UsageReading> usageReadingFromJson(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const auto at = stringOpt(j, "at");
  const auto atMs = at ? parseIsoMs(*at) : std::nullopt;
  const auto provider = stringOpt(j, "provider");
  const auto window = stringOpt(j, "window");
  const auto remaining = numberOpt(j, "remainingPercent");
  // A reading needs a parseable time, a provider, a window and a finite remaining percent;
  // durationMinutes and resetsAt may be absent.
  if (!atMs || !provider || !window || !remaining || !std::isfinite(*remaining)) return std::nullopt;
  UsageReading r;
  r.atMs = *atMs;
  r.provider = *provider;
  r.window = *window;
  r.remainingPercent = *remaining;
  r.durationMinutes = numberOpt(j, "durationMinutes");
  if (const auto resets = stringOpt(j, "resetsAt")) r.resetsAtMs = parseIsoMs(*resets);
  for (const auto& [key, value] : j.items())
    if (!KNOWN.count(key)) r.rest[key] = value;
  return r;
}

Json toJson(const UsageReading& r) {
  Json j = Json::object();
  j["at"] = isoFromMs(r.atMs);
  j["provider"] = r.provider;
  j["window"] = r.window;
  j["durationMinutes"] = orNull(r.durationMinutes);
  j["remainingPercent"] = r.remainingPercent;
  j["resetsAt"] = r.resetsAtMs ? Json(isoFromMs(*r.resetsAtMs)) : Json();
  for (const auto& [key, value] : r.rest.items())
    j[key] = value;
  return j;
}

std::vector<UsageReading> currentPeriod(const std::vector<UsageReading>& readings,
                                        const std::string& provider, const std::string& window) {
  std::vector<UsageReading> period;
  for (const UsageReading& r : readings) {
    if (!sameWindow(r, provider, window)) continue;
    if (!period.empty()) {
      const UsageReading& last = period.back();
      // Example: last 40.0, new 40.4 is a rise of 0.4, which is rounding, so the reading stays in
      // the period; new 41.0 rises 1.0, above 0.5, so the period restarts at it.
      const bool reset = r.remainingPercent > last.remainingPercent + RESET_RISE_POINTS;
      const bool clockStepBack = r.atMs < last.atMs;
      if (reset || clockStepBack) period.clear();
    }
    period.push_back(r);
  }
  return period;
}

std::vector<UsageReading> withReadingsOf(std::vector<UsageReading> series, const UsageRecord& usage) {
  for (UsageReading& r : readingsOf(usage))
    series.push_back(std::move(r));
  // Each window keeps its current period only, bounded in count and age; windows keep the order
  // in which they were first seen.
  std::vector<std::pair<std::string, std::string>> windows;
  for (const UsageReading& r : series)
    if (std::find(windows.begin(), windows.end(), std::pair(r.provider, r.window)) == windows.end())
      windows.emplace_back(r.provider, r.window);
  std::vector<UsageReading> kept;
  for (const auto& [p, w] : windows) {
    std::vector<UsageReading> period = currentPeriod(series, p, w);
    // `period` is never empty here: the pair came from `series`, and the last matching reading is
    // always pushed after any clear.
    const std::int64_t newest = period.back().atMs;
    // Age counts back from the window's newest reading, not from now: with the newest on day 10, a
    // reading from day 1.5 is 8.5 days older and is dropped.
    std::erase_if(period, [&](const UsageReading& r) { return newest - r.atMs > MAX_READING_AGE_MS; });
    // Only the newest readings stay: 250 left after the age cut gives skip 50.
    const std::size_t skip =
        period.size() > MAX_READINGS_PER_WINDOW ? period.size() - MAX_READINGS_PER_WINDOW : 0;
    kept.insert(kept.end(), period.begin() + static_cast<std::ptrdiff_t>(skip), period.end());
  }
  return kept;
}

std::vector<UsageReading> loadUsageSeries(const std::string& path) {
  std::vector<UsageReading> series;
  const auto text = readFile(path);
  // A missing or oversized file yields an empty series, which the next save replaces.
  if (!text || text->size() > MAX_SERIES_BYTES) return series;
  const auto doc = parseJsonText(*text);
  if (!doc || !doc->is_object()) return series;
  const Json& readings = memberOr(*doc, "readings");
  if (!readings.is_array()) return series;
  for (const Json& j : readings)
    if (auto r = usageReadingFromJson(j)) series.push_back(std::move(*r));
  return series;
}

void saveUsageSeries(const std::string& path, const std::vector<UsageReading>& series) {
  Json readings = Json::array();
  for (const UsageReading& r : series)
    readings.push_back(toJson(r));
  writeFileAtomic(path, dumpPretty(Json{{"readings", std::move(readings)}}) + "\n");
}

void recordUsageReadings(const UsageRecord& usage) {
  try {
    // A read without figures leaves the file as it was.
    if (readingsOf(usage).empty()) return;
    const std::string path = config::usageSeriesPath();
    saveUsageSeries(path, withReadingsOf(loadUsageSeries(path), usage));
  } catch (const std::exception&) {
    // A read-only or full user folder: the reading is lost, the usage read is not.
  }
}

} // namespace tovo::forecast
