#pragma once

#include "config/config.hpp"
#include "core/json.hpp"

#include <optional>
#include <string>

namespace tovo::engine {

class Run;

// After every turn: warns once at the warning share, and at the budget appends run_paused and
// throws "TOVO_BUDGET_EXHAUSTED: ...". Spent is the sum of this run's turn estimates.
void checkBudget(Run& run, const std::string& stageLabel);

} // namespace tovo::engine
