#pragma once

#include "config/config.hpp"
#include "core/json.hpp"

#include <optional>
#include <string>

namespace tovo::engine {

class Run;

// The model spec a route is priced with: the first spec of the config's models (in tier order)
// whose model is the route's model, else the spec of the route's tier.
const config::ModelSpec* pricingSpecFor(const config::Config& config, const std::string& model,
                                        const std::string& tier);
// Credit-equivalents of one turn's token usage at a spec's `creditsPerMillion`; nothing when the
// turn reported no usage or the spec has no prices.
std::optional<double> creditEstimate(const Json& usage, const config::ModelSpec* spec);

// After every turn: warns once at the warning share, and at the budget appends run_paused and
// throws "TOVO_BUDGET_EXHAUSTED: ...". Spent is the sum of this run's turn estimates.
void checkBudget(Run& run, const std::string& stageLabel);

} // namespace tovo::engine
