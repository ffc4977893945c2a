#pragma once

#include "core/json.hpp"

namespace tovo::history {

// Adds one turn's use of each allowance window (before minus after, in percentage points; a
// window that reset during the turn counts as none) to `total` ({label: points}), which stays
// null until some window has both figures.
void addAllowanceUsed(Json& total, const Json& before, const Json& after);

} // namespace tovo::history
