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
// Before a turn: when this run's spend has already reached the budget (a continuation of a run
// the budget stopped, with the same budget), stops the run the same way without paying for the
// turn. Does nothing below the budget.
void stopAtReachedBudget(Run& run, const std::string& stageLabel);

} // namespace tovo::engine
