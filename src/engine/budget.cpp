/*
 * Enforces a run's optional credit budget from its ledger. spendOf sums the estimatedCredits of
 * the current ledger's run entries and notes whether a budget warning was already written;
 * checkBudget writes that warning once and, at the budget, appends a run_paused entry and throws.
 * stopAtReachedBudget calls checkBudget only when the spend has already reached the budget, so it
 * always ends in that throw.
 */
#include "engine/budget.hpp"

#include "config/config.hpp"
#include "core/errors.hpp"
#include "engine/record_text.hpp"
#include "engine/run.hpp"
#include "records/ledger_entry.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tovo::engine {

namespace {

// The run's credit budget; nothing when none is set (not a number, zero or below).
std::optional<double> budgetOf(const Run& run) {
  // A missing budget reads as NaN, which fails isfinite and means no budget, as do infinity, zero
  // and negatives.
  const double budget = run.config().budgetCredits.value_or(NAN);
  if (!std::isfinite(budget) || budget <= 0) return std::nullopt;
  return budget;
}

struct Spend {
  double spent = 0;
  bool warned = false;
};

// The sum of this run's turn estimates (every process of the run), and whether it was warned.
Spend spendOf(const Run& run) {
  Spend s;
  for (const Json& e : run.ledger().readCurrent()) {
    const auto kind = records::kindOf(e);
    if (kind == records::LedgerKind::BudgetWarning) s.warned = true;
    if (kind != records::LedgerKind::Run) continue;
    // Run entries without a finite estimatedCredits add nothing to the spend.
    if (auto credits = finiteNumberOpt(e, "estimatedCredits")) s.spent += *credits;
  }
  return s;
}

} // namespace

void stopAtReachedBudget(Run& run, const std::string& stageLabel) {
  const auto budget = budgetOf(run);
  if (budget && spendOf(run).spent >= *budget) checkBudget(run, stageLabel);
}

void checkBudget(Run& run, const std::string& stageLabel) {
  const auto budgetSet = budgetOf(run);
  if (!budgetSet) return;
  const double budget = *budgetSet;
  const auto [spent, warned] = spendOf(run);
  double percent = run.config().budgetWarnPercent;
  // A warning share of 0 or non-finite becomes 75 before clamping; a negative share clamps to 0.
  // Example: budget 10 at 75 gives threshold 7.5, so 8 spent warns without stopping.
  if (!std::isfinite(percent) || percent == 0) percent = 75;
  percent = std::clamp(percent, 0.0, 100.0);
  const double threshold = budget * percent / 100;

  // warned comes from the ledger, so the warning is written once per run across processes.
  if (!warned && spent >= threshold) {
    run.ledger().add(records::BudgetWarningEntry{
        stageLabel, spent, budget, "Credit budget " + fixedText(spent, 3) + "/" + fixedText(budget, 3)});
    run.print("⚠ Budget warning · " + fixedText(spent, 3) + " / " + fixedText(budget, 3) + " credits");
  }
  // Warning and stop can both happen in one call when one turn carries the spend past both the
  // threshold and the budget.
  if (spent >= budget) {
    records::RunPausedEntry stopped;
    stopped.reason = records::PauseReason::BudgetExhausted;
    stopped.stage = stageLabel;
    stopped.spent = spent;
    stopped.budget = budget;
    stopped.message = "Configured Tovo credit budget reached; repository and ledger preserved.";
    run.ledger().add(stopped);
    throw Error("TOVO_BUDGET_EXHAUSTED: Tovo credit budget reached (" + fixedText(spent, 3) + " / " +
                    fixedText(budget, 3) + "). Work and ledger are preserved.",
                "TOVO_BUDGET_EXHAUSTED");
  }
}

} // namespace tovo::engine
