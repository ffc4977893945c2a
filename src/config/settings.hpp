#pragma once

#include "core/json.hpp"

#include <string>

namespace tovo::config {

// The user data directory: FERNWHISK_HOME (relative to the working directory) or ~/.fernwhisk.
// Determined once per process.
const std::string& userDir();
// Forgets the folder chosen at start-up, so a test can point FERNWHISK_HOME elsewhere.
void resetUserDirForTesting();
std::string settingsPath();
std::string cachedCatalogPath();
std::string catalogMetaPath();

// Never fails: a missing or unusable file gives an empty object.
Json readSettings();
// Merges `next` over the current settings, stamps updatedAt, writes the file; returns the result.
Json writeSettings(const Json& next);

// Reads a JSON file, nullopt when missing or unparsable.
std::optional<Json> readJsonFile(const std::string& path);

} // namespace tovo::config
