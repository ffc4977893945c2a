#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tovo::config {

constexpr std::int64_t CATALOG_REFRESH_MS = 86'400'000;
constexpr std::int64_t CATALOG_FETCH_TIMEOUT_MS = 1800;
extern const char* const DEFAULT_CATALOG_URL;

std::string bundledCatalogPath();
bool validateCatalog(const Json& value);

struct LoadedCatalog {
  Json catalog;
  std::string source; // "cache" or "bundled"
  std::string path;
  Json meta; // empty object when there is none
};
LoadedCatalog loadCatalog();

struct ResolvedModels {
  Json provider; // the provider entry
  Json models;   // tier -> model spec
};
// `overrides` maps tier -> preferred model id (absent tiers use the catalog's preference).
ResolvedModels resolveProviderModels(const Json& catalog, const std::string& providerId,
                                     const Json& overrides = Json::object());

struct CatalogStatus {
  LoadedCatalog loaded;
  std::optional<std::string> checkedAt;
  bool stale = true;
};
CatalogStatus catalogStatus();

struct RefreshOptions {
  bool force = false;
  std::optional<std::string> url;
  bool silent = false;
};
// One of: skipped (updated false, skipped true, reason); success (updated true, catalog, url);
// failure (updated false, error, url). Never throws for network or content failures.
Json refreshCatalog(const RefreshOptions& options = {});
Json maybeRefreshCatalog(RefreshOptions options = {});

// Prints the catalogue report to stdout (running a forced refresh first when `refresh`).
CatalogStatus printModels(bool refresh);

} // namespace tovo::config
