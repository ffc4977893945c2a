#include "server/routes.hpp"

#include "config/catalog.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "core/version.hpp"
#include "diagnostics/diagnostics.hpp"
#include "routing/repo.hpp"
#include "workspace/project.hpp"

namespace tovo::server {

namespace {

Json catalogSummary(const config::CatalogStatus& status) {
  const Json& catalog = status.loaded.catalog;
  Json c = Json::object();
  c["source"] = status.loaded.source;
  c["version"] = memberOr(catalog, "catalogVersion");
  c["updatedAt"] = memberOr(catalog, "updatedAt");
  c["checkedAt"] = orNull(status.checkedAt);
  c["stale"] = status.stale;
  return c;
}

// With `error`, a provider whose tiers cannot be resolved is listed without models and the first
// such failure is kept there; without it the failure is thrown.
Json listings(const Json& catalog, std::optional<std::string>* error) {
  Json listings = Json::array();
  for (const auto& [id, entry] : memberOr(catalog, "providers").items()) {
    Json p = Json::object();
    p["id"] = id;
    p["label"] = stringOpt(entry, "label").value_or(id);
    p["status"] = stringOpt(entry, "status").value_or("unknown");
    p["effortControl"] = memberOr(entry, "effortControl") != Json(false);
    try {
      p["models"] = config::resolveProviderModels(catalog, id).models;
    } catch (const std::exception& e) {
      if (!error) throw;
      if (!*error) *error = e.what();
      p["models"] = Json::object();
    }
    const Json& all = memberOr(entry, "models");
    p["allModels"] = all.is_object() ? all : Json::object();
    listings.push_back(std::move(p));
  }
  return listings;
}

} // namespace

Json providerListings(const Json& catalog) {
  return listings(catalog, nullptr);
}

Json catalogListing(bool withProviders) {
  const config::CatalogStatus status = config::catalogStatus();
  Json c = catalogSummary(status);
  if (withProviders) c["providers"] = providerListings(status.loaded.catalog);
  return c;
}

Json betaStatusOf(const ServerState&) {
  return diagnostics::betaDiagnosticsStatus();
}

Json statusPayload(const ServerState& state, const std::optional<std::string>& target) {
  // The launcher knows this server by `version` and `providers`: a configuration that cannot be
  // loaded is reported inside the answer rather than failing it.
  std::optional<std::string> configError;
  std::optional<config::Config> cfg;
  std::optional<config::CatalogStatus> catalog;
  try {
    cfg = config::loadConfig(Json{{"mode", "balanced"}});
  } catch (const std::exception& e) {
    configError = e.what();
  }
  try {
    catalog = config::catalogStatus();
  } catch (const std::exception& e) {
    if (!configError) configError = e.what();
  }
  const Json* catalogJson = cfg ? &cfg->catalog : catalog ? &catalog->loaded.catalog : nullptr;
  Json p = Json::object();
  p["version"] = VERSION;
  p["provider"] = cfg ? Json(cfg->provider) : Json(nullptr);
  p["betaDiagnostics"] = betaStatusOf(state);
  p["catalog"] = catalog ? catalogSummary(*catalog) : Json(nullptr);
  p["providers"] = catalogJson ? listings(*catalogJson, &configError) : Json::array();
  p["cwd"] = orNull(target);
  p["repo"] = target ? routing::inspectRepo(*target, routing::Inspection::ReadOnly).toJson() : Json(nullptr);
  const auto project = target ? workspace::readProject(*target) : std::nullopt;
  p["project"] = orNull(project);
  if (configError) p["configError"] = *configError;
  return p;
}

Json exampleReceipt() {
  return Json::parse(R"({
    "runId": "example-run", "provider": "codex", "turns": 3,
    "route": ["gpt-6.1-sol·high", "gpt-6-luna·medium"], "modelSwitches": 1,
    "tokens": {"input": 12000, "cachedInput": 8000, "nonCachedInput": 4000, "output": 2300,
               "reasoningOutput": 500},
    "allowance": {"startRemainingPercent": 84, "endRemainingPercent": 76, "consumedPercentagePoints": 8},
    "forecast": {"expectedCredits": 42, "lowCredits": 31, "highCredits": 58, "confidenceLabel": "MEDIUM"},
    "actual": {"estimatedCreditEquivalent": 39.5, "providerCostUsd": null},
    "quality": {"qualityGatePassed": true, "repairCycles": 1, "retries": 0, "retryCauses": [],
                "residualRisk": "low", "verificationPasses": 2, "counterexamplesFound": 1,
                "regressionTestsAdded": 1, "adversarialChecksReported": 4, "adversarialChecksMatched": 4,
                "reportedTestCommands": 2, "matchedTestCommands": 2, "observedTestCommands": 2,
                "failedCommandExecutions": 0}
  })");
}

} // namespace tovo::server
