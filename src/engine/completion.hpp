#pragma once

#include "core/json.hpp"

namespace tovo::engine {

class Run;

// Closes a run whose last step finished: spend and quality from the ledger (all processes of
// the run), run_complete, calibration samples, the receipt, the diagnostics hook, the completed
// run state and the printed report. Gives the run result.
Json completeRun(Run& run);

// The qualitySummary of a run's ledger entries; `finalRisks` are the residual-risk labels the
// summary's residualRisk is the highest of; `qcSpend` is the creditByQcCategory map or null.
Json qualitySummaryOf(const std::vector<Json>& entries, const std::vector<std::string>& finalRisks,
                      const Json& qcSpend);

} // namespace tovo::engine
