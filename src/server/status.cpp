#include "server/routes.hpp"

#include "config/catalog.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "core/version.hpp"
#include "diagnostics/diagnostics.hpp"
#include "routing/repo.hpp"
#include "workspace/project.hpp"

namespace tovo::server {

Json providerListings(const Json& catalog) {
  Json listings = Json::array();
  for (const auto& [id, entry] : memberOr(catalog, "providers").items()) {
    Json p = Json::object();
    p["id"] = id;
    p["label"] = stringOpt(entry, "label").value_or(id);
    p["status"] = stringOpt(entry, "status").value_or("unknown");
    p["effortControl"] = memberOr(entry, "effortControl") != Json(false);
    p["models"] = config::resolveProviderModels(catalog, id).models;
    const Json& all = memberOr(entry, "models");
    p["allModels"] = all.is_object() ? all : Json::object();
    listings.push_back(std::move(p));
  }
  return listings;
}

Json catalogListing(bool withProviders) {
  const config::CatalogStatus status = config::catalogStatus();
  const Json& catalog = status.loaded.catalog;
  Json c = Json::object();
  c["source"] = status.loaded.source;
  c["version"] = memberOr(catalog, "catalogVersion");
  c["updatedAt"] = memberOr(catalog, "updatedAt");
  c["checkedAt"] = orNull(status.checkedAt);
  c["stale"] = status.stale;
  if (withProviders) c["providers"] = providerListings(catalog);
  return c;
}

Json betaStatusOf(const ServerState& state) {
  return state.ops.betaDiagnosticsStatus ? state.ops.betaDiagnosticsStatus()
                                         : diagnostics::betaDiagnosticsStatus();
}

Json statusPayload(const ServerState& state, const std::optional<std::string>& target) {
  const config::Config cfg = config::loadConfig(Json{{"mode", "balanced"}});
  const Json catalog = catalogListing(false);
  Json p = Json::object();
  p["version"] = VERSION;
  p["provider"] = cfg.provider;
  p["betaDiagnostics"] = betaStatusOf(state);
  p["catalog"] = catalog;
  p["providers"] = providerListings(cfg.catalog);
  p["cwd"] = orNull(target);
  p["repo"] = target ? routing::inspectRepo(*target).toJson() : Json(nullptr);
  const auto project = target ? workspace::readProject(*target) : std::nullopt;
  p["project"] = orNull(project);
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
