#pragma once

#include "core/closed_set.hpp"
#include "core/json.hpp"

#include <optional>
#include <string_view>

namespace tovo::routing {

// What a stage or execution step may do: inspect only, implement, or check (which may need a
// writable sandbox for test runs).
enum class StepAction { Read, Edit, Verify };

// The product spelling: "read", "edit", "verify".
std::string_view toString(StepAction action);
// The set's table, read by toString and tovo::parse (letter case counts).
SpellingTable<StepAction> spellings(StepAction);

// The `action` of a stage or step record, or nullopt when it holds none of the three.
std::optional<StepAction> actionOf(const Json& record);

} // namespace tovo::routing
