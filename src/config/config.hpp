#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::config {

inline const std::vector<std::string> TIER_ORDER = {"cheap", "routine", "strong", "max"};
inline const std::vector<std::string> EFFORT_ORDER = {"low", "medium", "high", "xhigh"};
// Position in TIER_ORDER / EFFORT_ORDER, or -1.
int tierIndex(const std::string& tier);
int effortIndex(const std::string& effort);

// The model that serves one tier, as resolved from the catalogue.
struct ModelSpec {
  std::string tier;
  std::string capabilityClass;
  std::string provider;
  std::string family;
  std::string model;
  std::string status = "active";
  bool alias = false;
  std::vector<std::string> supportedEfforts;
  Json creditsPerMillion; // the catalogue's price record {input, cached, output}, or null
  std::optional<std::string> replacementOf;

  Json toJson() const;
  static ModelSpec fromJson(const Json& j);
};

// The configuration every command and request builds before it routes, forecasts or runs:
// caller overrides, environment, settings and defaults merged, with one model spec per tier.
// Numbers from the environment that are not numbers are NaN; their readers decide what that
// means (see `limit`).
struct Config {
  std::string mode = "balanced";
  std::string provider = "codex";
  Json providerSpec = Json::object(); // the catalogue's provider entry
  std::string providerBinary = "codex";
  std::string codexBinary = "codex";
  std::string claudeBinary = "claude";
  std::vector<ModelSpec> models; // one per tier, in TIER_ORDER
  Json catalog = Json::object();
  std::string catalogSource = "bundled";
  Json catalogMeta = Json::object();
  std::optional<std::string> catalogUrl;
  bool autoCatalogUpdates = true;
  double maxEscalationsPerStage = 3;
  double maxStages = 24;
  double maxVerificationRepairCycles = 2;
  double maxEvidenceRetriesSameIntelligence = 1;
  double maxEvidenceRetryTurns = 2;
  double maxDiagnosticEvidenceRetryTurns = 1;
  double maxEvidenceEffortEscalations = 1;
  std::optional<double> budgetCredits;
  double budgetWarnPercent = 75;
  double handoffReservePercent = 5;
  double handoffWarningPercent = 10;
  bool handoffReserveEnabled = true;
  bool allowTightCapacity = false;
  bool objectiveMode = false;
  bool persistCalibration = false;
  std::optional<std::string> objectiveKind;
  std::optional<std::string> workspaceKind;
  std::string sandbox = "workspace-write";
  std::string approvalPolicy = "never";
  bool skipGitRepoCheck = false;
  bool dryRun = false;
  // Overrides that name none of the fields above, kept as given, in the caller's order.
  Json extra = Json::object();

  // The spec of a tier, or null when the configuration has none for it.
  const ModelSpec* modelFor(std::string_view tier) const;
  ModelSpec* modelFor(std::string_view tier);
  // The spec whose model id is `model`, else the one of `tier`.
  const ModelSpec* modelNamed(std::string_view model, std::string_view tier) const;

  // The record form (for reports, the API and files): the fields in the order above, then
  // `extra`. Dumps exactly as the merged record always has.
  Json toJson() const;
  // Reads the record form back. A field of the wrong type fails with "Invalid configuration
  // value for <key>"; null reads as absent for the optional fields and as NaN for numbers.
  static Config fromJson(const Json& record);
};

// A configured count (an escalation or retry limit, a stage cap) as a whole number: the fallback
// when it is not a finite number or below zero, the largest int when it is beyond.
int limit(double value, int fallback);

// Builds the configuration. Fails with the product's messages for an unknown provider or a tier
// without an active model.
Config loadConfig(const Json& overrides = Json::object());

// Reads a numeric environment variable: nullopt when unset or empty, NaN when not a number.
std::optional<double> envNumber(const char* name);

} // namespace tovo::config
