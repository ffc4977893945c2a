// The per-user calibration file and the project's ledger as the forecast reads them for past
// turns, the estimates and confidence it draws from them, and a completed run's samples
// appended to the file. The input is the calibration file, "\n\x1e\n", the ledger; bit 0 of the
// first byte keeps only codex's samples.
//
// Checked: every sample read has finite credits, a model, an effort and an action, and no turn
// comes twice; estimates and confidence print; and after a run's samples are appended to a file
// that read whole, each of them is read back.

#include "forecast/calibration.hpp"
#include "config/paths.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "forecast/forecast_record.hpp"
#include "fuzz_support.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

using namespace tovo;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Whether each line of the file is JSON (blank ones aside): the reader takes such a file whole.
bool readsWhole(std::string_view text) {
  for (const std::string& line : splitLines(text))
    if (!trim(line).empty() && !parseJsonText(line)) return false;
  return true;
}

// What makes two samples the same turn.
std::string turnKey(const Json& s) {
  char credits[64];
  std::snprintf(credits, sizeof credits, "%.6f", numberOr(s, "credits", 0));
  return stringOr(s, "runId") + "|" + stringOr(s, "model") + "|" + stringOr(s, "effort") + "|" +
         stringOr(s, "action") + "|" + credits + "|" + stringOr(s, "at");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzz::isolateEnvironment();
  const std::string home = fuzz::scratchDir() + "/user";
  fuzz::removeTree(home);
  const std::string cwd = fuzz::emptyProjectDir();
  const std::vector<std::string_view> pieces = fuzz::splitInput(fuzz::asText(data + 1, size - 1), "\n\x1e\n");
  const std::string_view calibrationFile = pieces[0];
  const std::string_view ledger = pieces.size() > 1 ? pieces[1] : std::string_view();
  fuzz::writeWholeFile(config::calibrationPath(home), calibrationFile);
  fuzz::writeWholeFile(config::ledgerPath(cwd), ledger);

  forecast::CalibrationReadOptions options;
  options.home = home;
  if (data[0] & 1) options.provider = "codex";
  const std::vector<Json> samples = forecast::readCalibrationSamples(cwd, options);
  std::set<std::string> turns;
  for (const Json& s : samples) {
    const auto credits = numberOpt(s, "credits");
    check(credits && std::isfinite(*credits));
    check(!stringOr(s, "model").empty() && !stringOr(s, "effort").empty() && !stringOr(s, "action").empty());
    if (options.provider) check(stringOr(s, "provider") == *options.provider);
    check(turns.insert(turnKey(s)).second);
  }

  // Each sample asks for the estimate of its own route, the way a planned step does.
  std::vector<forecast::PlannedStep> planned;
  for (size_t i = 0; i < samples.size() && i < 16; ++i) {
    const Json estimate = forecast::historicalEstimate(samples, samples[i], 1.5);
    (void)dumpLine(estimate);
    forecast::PlannedStep step = forecast::PlannedStep::blank();
    step.calibrationSamples = integerOf<std::int64_t>(memberOr(estimate, "sampleCount"));
    planned.push_back(step);
  }
  (void)dumpLine(forecast::confidenceFromCalibration(planned));

  std::vector<Json> entries;
  for (const std::string& line : splitLines(ledger))
    if (auto entry = parseJsonText(line)) entries.push_back(std::move(*entry));
  const std::vector<Json> recorded = forecast::calibrationSamplesFromLedger(entries);
  forecast::recordCalibrationFromLedgerEntries(entries, home);
  if (!readsWhole(calibrationFile)) return 0;
  fuzz::removeTree(cwd); // the ledger's own samples would hide the file's
  forecast::CalibrationReadOptions all;
  all.home = home;
  std::set<std::string> after;
  for (const Json& s : forecast::readCalibrationSamples(cwd, all))
    after.insert(turnKey(s));
  for (const Json& r : recorded)
    check(after.count(turnKey(r)) == 1);
  return 0;
}
