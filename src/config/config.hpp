#pragma once

#include "core/json.hpp"

#include <string>
#include <vector>

namespace tovo::config {

inline const std::vector<std::string> TIER_ORDER = {"cheap", "routine", "strong", "max"};
inline const std::vector<std::string> EFFORT_ORDER = {"low", "medium", "high", "xhigh"};
// Position in TIER_ORDER / EFFORT_ORDER, or -1.
int tierIndex(const std::string& tier);
int effortIndex(const std::string& effort);

// The config record: caller overrides, environment, settings and defaults merged, with one
// resolved model spec per tier under "models". Fails with the product's messages for an unknown
// provider or a tier without an active model.
Json loadConfig(const Json& overrides = Json::object());

// Reads a numeric environment variable: nullopt when unset or empty, NaN when not a number.
std::optional<double> envNumber(const char* name);

} // namespace tovo::config
