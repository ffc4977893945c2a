#pragma once

#include "core/json.hpp"

#include <optional>
#include <string_view>

namespace tovo::routing {

// What a stage or execution step may do: inspect only, implement, or check (which may need a
// writable sandbox for test runs).
enum class StepAction { Read, Edit, Verify };

// The product spelling: "read", "edit", "verify".
std::string_view toString(StepAction action);

template <class E> std::optional<E> parse(std::string_view text);
// The action spelt exactly so (letter case counts), or nullopt.
template <> std::optional<StepAction> parse<StepAction>(std::string_view text);

// The `action` of a stage or step record, or nullopt when it holds none of the three.
std::optional<StepAction> actionOf(const Json& record);

} // namespace tovo::routing
