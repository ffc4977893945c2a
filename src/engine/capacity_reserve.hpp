#pragma once

#include "engine/loop.hpp"

#include <optional>

namespace tovo::engine {

// Before a provider turn: warns once per run when capacity falls into the warning band, and
// pauses the run (with a continuation handoff) when the most limiting share is at or below the
// protected reserve or the provider reports itself unavailable. Nothing when the reserve check
// is switched off or capacity is unknown.
std::optional<PauseResult> maybePauseForCapacityReserve(Run& run, const TurnPoint& point);

// The hooks every executor of a job runs with: the capacity-reserve check before each turn and
// the opt-in diagnostics sharing at completion.
LoopHooks standardLoopHooks();

} // namespace tovo::engine
