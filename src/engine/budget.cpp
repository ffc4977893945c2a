#include "engine/budget.hpp"

#include "config/config.hpp"
#include "core/errors.hpp"
#include "engine/record_text.hpp"
#include "engine/run.hpp"

#include <algorithm>
#include <cmath>

namespace tovo::engine {

void checkBudget(Run& run, const std::string& stageLabel) {
  const double budget = run.config().budgetCredits.value_or(NAN);
  if (!std::isfinite(budget) || budget <= 0) return;

  double spent = 0;
  bool warned = false;
  for (const Json& e : run.ledger().readCurrent()) {
    const std::string kind = stringOr(e, "kind");
    if (kind == "budget_warning") warned = true;
    if (kind != "run") continue;
    if (auto credits = finiteNumberOpt(e, "estimatedCredits")) spent += *credits;
  }
  double percent = run.config().budgetWarnPercent;
  if (!std::isfinite(percent) || percent == 0) percent = 75;
  percent = std::clamp(percent, 0.0, 100.0);
  const double threshold = budget * percent / 100;

  if (!warned && spent >= threshold) {
    run.ledger().add({{"kind", "budget_warning"},
                      {"stage", stageLabel},
                      {"spent", spent},
                      {"budget", budget},
                      {"message", "Credit budget " + fixedText(spent, 3) + "/" + fixedText(budget, 3)}});
    run.print("⚠ Budget warning · " + fixedText(spent, 3) + " / " + fixedText(budget, 3) + " credits");
  }
  if (spent >= budget) {
    run.ledger().add(
        {{"kind", "run_paused"},
         {"reason", "budget_exhausted"},
         {"stage", stageLabel},
         {"spent", spent},
         {"budget", budget},
         {"message", "Configured Tovo credit budget reached; repository and ledger preserved."}});
    throw Error("TOVO_BUDGET_EXHAUSTED: Tovo credit budget reached (" + fixedText(spent, 3) + " / " +
                    fixedText(budget, 3) + "). Work and ledger are preserved.",
                "TOVO_BUDGET_EXHAUSTED");
  }
}

} // namespace tovo::engine
