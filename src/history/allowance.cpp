/*
 * Sums, label by label, how much of each allowance window one turn consumed into a running total
 * kept to two decimals.
 */
#include "history/allowance.hpp"

#include <algorithm>
#include <cmath>

namespace tovo::history {

void addAllowanceUsed(Json& total, const Json& before, const Json& after) {
  if (!before.is_object() || !after.is_object()) return;
  for (const auto& [label, was] : before.items()) {
    const Json& now = memberOr(after, label);
    if (!was.is_number() || !now.is_number()) continue;
    // A reading that rose during the turn gives a negative difference, which is clamped to zero:
    // 40 before and 90 after counts 0.
    const double used = std::max(0.0, was.get<double>() - now.get<double>());
    if (!std::isfinite(used)) continue;
    if (!total.is_object()) total = Json::object();
    const double sum = numberOr(total, label, 0) + used;
    total[label] = std::round(sum * 100) / 100;
  }
}

} // namespace tovo::history
