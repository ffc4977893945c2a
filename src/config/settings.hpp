#pragma once

#include "core/json.hpp"

#include <string>

namespace tovo::config {

// Never fails: a missing or unusable file gives an empty object.
Json readSettings();
// Merges `next` over the current settings, stamps updatedAt, writes the file; returns the result.
Json writeSettings(const Json& next);

// Reads a JSON file, nullopt when missing or unparsable.
std::optional<Json> readJsonFile(const std::string& path);

} // namespace tovo::config
