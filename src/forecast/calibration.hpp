#pragma once

#include "core/json.hpp"
#include "forecast/forecast_record.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tovo::forecast {

// The samples a run's ledger entries yield: one per measured non-scout turn with a model and an
// effort, in entry order: {at, runId, provider, model, effort, action, modelNeed, effortNeed,
// credits}.
std::vector<Json> calibrationSamplesFromLedger(const std::vector<Json>& entries);

struct CalibrationReadOptions {
  std::optional<std::string> home;
  std::optional<std::string> provider; // keep only this provider's samples
};
// The calibration file's samples, then the workspace ledger's (marked source "local-ledger"),
// each turn once. Never fails: a missing or damaged file counts as holding none.
std::vector<Json> readCalibrationSamples(const std::string& cwd, const CalibrationReadOptions& options = {});

// Blends the median of comparable past turns into a cold estimate: {credits, sampleCount,
// method[, observedMedian, weight]}. `query`: provider, model, effort, action, modelNeed,
// effortNeed.
Json historicalEstimate(const std::vector<Json>& samples, const Json& query, double coldEstimate);

// {score, label, method, sampleCount, coverage} from planned steps' `calibrationSamples`.
Json confidenceFromCalibration(const std::vector<PlannedStep>& planned);

// Appends the samples of a run's ledger entries to the calibration file; gives how many.
std::size_t recordCalibrationFromLedgerEntries(const std::vector<Json>& entries,
                                               const std::optional<std::string>& home = {});

} // namespace tovo::forecast
