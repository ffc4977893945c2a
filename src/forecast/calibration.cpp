/*
 * Turns the credits that past provider turns cost into samples and uses them to refine cost
 * estimates. Samples come from "run" ledger entries, are appended to the calibration file after a
 * run, and are read back merged with the workspace ledger without duplicates. historicalEstimate
 * chooses the most comparable pool of samples and blends its median into a cold estimate.
 * confidenceFromCalibration scores how many planned steps had samples.
 */
#include "forecast/calibration.hpp"

#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "records/ledger.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace tovo::forecast {

namespace {

// Every line parsed, or nothing at all when the file cannot be read or one line is not JSON.
std::vector<Json> readJsonLines(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  std::vector<Json> out;
  for (const std::string& line : splitLines(*text)) {
    // Blank lines are skipped rather than counted as damage.
    if (trim(line).empty()) continue;
    auto value = parseJsonText(line);
    if (!value) return {};
    out.push_back(std::move(*value));
  }
  return out;
}

std::optional<double> numberIn(const Json& j, const char* key) {
  return finiteNumberOpt(j, key);
}

// A missing or non-finite need is stored as null.
Json needOrNull(const Json& entry, const char* key) {
  auto n = numberIn(entry, key);
  return n ? Json(*n) : Json();
}

// Credits are formatted to six decimals, e.g. 1.5 becomes "1.500000"; provider and need values are
// not part of the key.
std::string sampleKey(const Json& s) {
  char credits[64];
  std::snprintf(credits, sizeof credits, "%.6f", numberOr(s, "credits", 0));
  return stringOr(s, "runId") + "|" + stringOr(s, "model") + "|" + stringOr(s, "effort") + "|" +
         stringOr(s, "action") + "|" + credits + "|" + stringOr(s, "at");
}

// Non-finite values are dropped first. Example: {3, 1, 2, 4} sorts to {1, 2, 3, 4} and gives (2 +
// 3) / 2 = 2.5; no values gives nothing.
std::optional<double> median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
               values.end());
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool same(const Json& a, const Json& b, const char* key) {
  return stringOr(a, key) == stringOr(b, key);
}

bool within(const Json& sample, const Json& query, const char* key) {
  auto s = numberIn(sample, key);
  auto q = numberIn(query, key);
  // A need missing on either side makes a sample not similar.
  return s && q && std::fabs(*s - *q) <= 18;
}

} // namespace

std::vector<Json> calibrationSamplesFromLedger(const std::vector<Json>& entries) {
  std::vector<Json> out;
  for (const Json& e : entries) {
    if (stringOr(e, "kind") != "run" || stringOr(e, "stage") == "scout") continue;
    auto credits = numberIn(e, "estimatedCredits");
    const std::string model = stringOr(e, "model");
    const std::string effort = stringOr(e, "effort");
    // Turns without finite credits, a model or an effort yield no sample.
    if (!credits || model.empty() || effort.empty()) continue;
    // The action falls back to the phase, then to "read"; a missing provider becomes "codex".
    std::string action = stringOr(e, "action");
    if (action.empty()) action = stringOr(e, "phase");
    if (action.empty()) action = "read";
    std::string provider = stringOr(e, "provider");
    if (provider.empty()) provider = "codex";
    out.push_back({{"at", stringOr(e, "at")},
                   {"runId", stringOr(e, "runId")},
                   {"provider", provider},
                   {"model", model},
                   {"effort", effort},
                   {"action", action},
                   {"modelNeed", needOrNull(e, "modelNeed")},
                   {"effortNeed", needOrNull(e, "effortNeed")},
                   {"credits", *credits}});
  }
  return out;
}

// File samples come first, so on a duplicate key the file's copy is kept and the ledger's copy is
// dropped.
std::vector<Json> readCalibrationSamples(const std::string& cwd, const CalibrationReadOptions& options) {
  std::vector<Json> candidates = readJsonLines(config::calibrationPath(options.home));
  for (Json& s : calibrationSamplesFromLedger(readJsonLines(config::ledgerPath(cwd)))) {
    s["source"] = "local-ledger";
    candidates.push_back(std::move(s));
  }
  std::vector<Json> kept;
  std::set<std::string> keys;
  for (Json& s : candidates) {
    if (options.provider && stringOr(s, "provider") != *options.provider) continue;
    if (!numberIn(s, "credits")) continue;
    if (stringOr(s, "model").empty() || stringOr(s, "effort").empty() || stringOr(s, "action").empty())
      continue;
    if (!keys.insert(sampleKey(s)).second) continue;
    kept.push_back(std::move(s));
  }
  return kept;
}

Json historicalEstimate(const std::vector<Json>& samples, const Json& query, double coldEstimate) {
  // modelAction ignores effort, route ignores action, exact matches provider, model, effort and
  // action, and similar is the part of exact whose two needs are both within 18.
  std::vector<const Json*> route, exact, similar, modelAction;
  for (const Json& s : samples) {
    const bool sameModel = same(s, query, "provider") && same(s, query, "model");
    if (sameModel && same(s, query, "action")) modelAction.push_back(&s);
    if (!sameModel || !same(s, query, "effort")) continue;
    route.push_back(&s);
    if (!same(s, query, "action")) continue;
    exact.push_back(&s);
    if (within(s, query, "modelNeed") && within(s, query, "effortNeed")) similar.push_back(&s);
  }
  const std::vector<const Json*>* pool = nullptr;
  // Example: one similar sample and one exact sample gives the exact pool of size 1.
  if (similar.size() >= 2)
    pool = &similar;
  else if (!exact.empty())
    pool = &exact;
  else if (route.size() >= 3)
    pool = &route;
  else if (modelAction.size() >= 3)
    pool = &modelAction;
  std::optional<double> observed;
  if (pool) {
    std::vector<double> credits;
    for (const Json* s : *pool)
      credits.push_back(numberOr(*s, "credits", NAN));
    observed = median(credits);
  }
  // Also cold when the pool's credits are all non-finite.
  if (!observed) return {{"credits", coldEstimate}, {"sampleCount", 0}, {"method", "cold"}};
  // The weight is 0.18 plus 0.065 per sample, capped at 0.72. Example: 3 samples gives 0.375, and
  // 9 or more hit the cap.
  const double weight = std::min(0.72, 0.18 + 0.065 * static_cast<double>(pool->size()));
  // Both the route pool and the modelAction pool are labelled model-history.
  const char* method = similar.size() >= 2 ? "similar-route-history"
                       : !exact.empty()    ? "route-history"
                                           : "model-history";
  // Example: cold 10, median 20 and weight 0.375 give 10 × 0.625 + 20 × 0.375 = 13.75.
  Json out = {{"credits", coldEstimate * (1 - weight) + *observed * weight},
              {"sampleCount", pool->size()},
              {"method", method},
              {"observedMedian", *observed},
              {"weight", weight}};
  return out;
}

Json confidenceFromCalibration(const std::vector<PlannedStep>& planned) {
  double samples = 0;
  size_t matched = 0;
  const size_t steps = planned.size();
  for (const PlannedStep& p : planned) {
    // A step without a sample count counts as 0 and is not matched.
    const double n = static_cast<double>(p.calibrationSamples.value_or(0));
    if (n > 0) ++matched;
    samples += n;
  }
  // An empty plan has coverage 0.
  const double coverage = steps ? static_cast<double>(matched) / static_cast<double>(steps) : 0;
  auto make = [&](int score, const char* label, const char* method, double count, double cover) {
    Json j = {
        {"score", score}, {"label", label}, {"method", method}, {"sampleCount", count}, {"coverage", cover}};
    normalizeNumbers(j);
    return j;
  };
  if (samples >= 20 && coverage >= 0.7) return make(82, "HIGH", "calibrated", samples, coverage);
  if (samples >= 8 && coverage >= 0.45) return make(68, "MEDIUM", "calibrated", samples, coverage);
  if (samples >= 2) return make(52, "LOW", "partially calibrated", samples, coverage);
  // Below 2 samples the result reports zero samples and zero coverage, even when one sample
  // matched.
  return make(36, "LOW", "cold estimate", 0, 0);
}

std::size_t recordCalibrationFromLedgerEntries(const std::vector<Json>& entries,
                                               const std::optional<std::string>& home) {
  const std::vector<Json> samples = calibrationSamplesFromLedger(entries);
  // With no samples the file is not touched.
  if (samples.empty()) return 0;
  const std::string path = config::calibrationPath(home);
  ensureDir(dirName(path));
  std::string lines;
  for (const Json& s : samples)
    lines += dumpLine(s) + "\n";
  records::appendJsonLines(path, lines);
  return samples.size();
}

} // namespace tovo::forecast
