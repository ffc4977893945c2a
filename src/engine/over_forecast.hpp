#pragma once

#include "config/config.hpp"
#include "engine/loop.hpp"

#include <optional>

namespace tovo::engine {

// Whether runs stop for re-approval once their spend passes the approved forecast: the
// command's --pause-over-forecast, else the `pauseOverForecast` setting; off by default.
bool pauseOverForecastEnabled(const config::Config& config);

// Before a provider turn: pauses (with a handoff) when this run's spend has passed what the user
// approved. That is the forecast's high figure; each continuation past such a pause approves
// another high figure beyond the spend at that pause. Nothing for a run without a forecast.
std::optional<PauseResult> maybePauseOverForecast(Run& run, const TurnPoint& point);

} // namespace tovo::engine
