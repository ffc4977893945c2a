#include "config/config.hpp"

#include "config/catalog.hpp"
#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <variant>

namespace tovo::config {

namespace {

int indexIn(const std::vector<std::string>& list, const std::string& value) {
  auto it = std::find(list.begin(), list.end(), value);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

// A source value counts when it is a non-empty string or true.
bool counts(const Json& v) {
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_boolean()) return v.get<bool>();
  return !v.is_null();
}

std::optional<std::string> firstString(std::initializer_list<Json> candidates) {
  for (const Json& c : candidates)
    if (counts(c) && c.is_string()) return c.get<std::string>();
  return std::nullopt;
}

Json envJson(const char* name) {
  if (auto v = envNonEmpty(name)) return *v;
  return nullptr;
}

Json numberSetting(const Json& overrides, const char* key, std::initializer_list<const char*> envNames,
                   const Json& fallback) {
  if (isSet(overrides, key)) return overrides.at(key);
  for (const char* name : envNames)
    if (auto n = envNumber(name)) return *n;
  return fallback;
}

Json envOnlyNumber(std::initializer_list<const char*> envNames, double fallback) {
  for (const char* name : envNames)
    if (auto n = envNumber(name)) return *n;
  return fallback;
}

Json flagSetting(const Json& overrides, const char* key, const char* envName, const char* envValue,
                 bool whenMatch, bool fallback) {
  if (isSet(overrides, key)) return overrides.at(key);
  if (envVar(envName) == std::optional<std::string>(envValue)) return whenMatch;
  return fallback;
}

// "XHIGH, high,high" -> ["xhigh", "high"]; unknown or empty -> low, medium, high.
Json parseEffortList(const char* envName) {
  Json out = Json::array();
  if (auto text = envVar(envName)) {
    for (const auto& piece : split(*text, ",")) {
      const std::string effort = toLower(trim(piece));
      if (indexIn(EFFORT_ORDER, effort) < 0) continue;
      if (std::find(out.begin(), out.end(), Json(effort)) == out.end()) out.push_back(effort);
    }
  }
  if (out.empty()) out = Json::array({"low", "medium", "high"});
  return out;
}

} // namespace

int tierIndex(const std::string& tier) {
  return indexIn(TIER_ORDER, tier);
}
int effortIndex(const std::string& effort) {
  return indexIn(EFFORT_ORDER, effort);
}

std::optional<double> envNumber(const char* name) {
  const auto raw = envVar(name);
  if (!raw) return std::nullopt;
  const std::string t = trim(*raw);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  const bool plain = std::all_of(t.begin(), t.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
           c == 'E';
  });
  if (!plain || !end || *end != '\0') return std::nan("");
  return v;
}

namespace {

// The merged record exactly as the sources give it; Config::fromJson types it.
Json mergedRecord(const Json& overridesIn) {
  const Json overrides = overridesIn.is_object() ? overridesIn : Json::object();
  const Json settings = readSettings();

  std::string mode =
      firstString({memberOr(overrides, "mode"), envJson("FERNWHISK_MODE"), memberOr(settings, "mode")})
          .value_or("balanced");
  if (mode != "economy" && mode != "balanced" && mode != "quality") mode = "balanced";
  const std::string provider = firstString({memberOr(overrides, "provider"), envJson("FERNWHISK_PROVIDER"),
                                            memberOr(settings, "provider")})
                                   .value_or("codex");

  const LoadedCatalog loaded = loadCatalog();
  const Json& providers = memberOr(loaded.catalog, "providers");
  if (!hasMember(providers, provider)) {
    std::vector<std::string> ids;
    for (const auto& [id, _] : providers.items())
      ids.push_back(id);
    throw Error("Unknown provider '" + provider + "'. Available: " + join(ids, ", "));
  }

  Json tierOverrides = Json::object();
  const std::pair<const char*, const char*> tierEnv[] = {{"cheap", "FERNWHISK_MODEL_CHEAP"},
                                                         {"routine", "FERNWHISK_MODEL_ROUTINE"},
                                                         {"strong", "FERNWHISK_MODEL_STRONG"},
                                                         {"max", "FERNWHISK_MODEL_MAX"}};
  for (const auto& [tier, envName] : tierEnv)
    if (auto v = envNonEmpty(envName)) tierOverrides[tier] = *v;
  ResolvedModels resolved = resolveProviderModels(loaded.catalog, provider, tierOverrides);

  if (provider == "codex") {
    const std::pair<const char*, const char*> families[] = {{"luna", "FERNWHISK_EFFORTS_LUNA"},
                                                            {"sol", "FERNWHISK_EFFORTS_SOL"},
                                                            {"astra", "FERNWHISK_EFFORTS_ASTRA"}};
    for (auto& [tier, spec] : resolved.models.items()) {
      (void)tier;
      for (const auto& [family, envName] : families)
        if (spec.at("family") == family) spec["supportedEfforts"] = parseEffortList(envName);
    }
  }

  const bool isCodex = provider == "codex";
  const std::string providerBinary =
      firstString({memberOr(overrides, "providerBinary"),
                   memberOr(overrides, isCodex ? "codexBinary" : "claudeBinary"),
                   envJson(isCodex ? "FERNWHISK_CODEX_BIN" : "FERNWHISK_CLAUDE_BIN"),
                   memberOr(resolved.provider, "binary")})
          .value_or(provider);

  Json c = Json::object();
  c["mode"] = mode;
  c["provider"] = provider;
  c["providerSpec"] = resolved.provider;
  c["providerBinary"] = providerBinary;
  c["codexBinary"] =
      isCodex ? providerBinary : firstString({envJson("FERNWHISK_CODEX_BIN")}).value_or("codex");
  c["claudeBinary"] = provider == "claude"
                          ? providerBinary
                          : firstString({envJson("FERNWHISK_CLAUDE_BIN")}).value_or("claude");
  c["models"] = resolved.models;
  c["catalog"] = loaded.catalog;
  c["catalogSource"] = loaded.source;
  c["catalogMeta"] = loaded.meta;
  auto catalogUrl = firstString({memberOr(overrides, "catalogUrl"), envJson("FERNWHISK_CATALOG_URL"),
                                 memberOr(settings, "catalogUrl")});
  c["catalogUrl"] = orNull(catalogUrl);
  c["autoCatalogUpdates"] = memberOr(settings, "autoCatalogUpdates") != Json(false);
  c["maxEscalationsPerStage"] = envOnlyNumber({"FERNWHISK_MAX_ESCALATIONS"}, 3);
  c["maxStages"] = envOnlyNumber({"TOVO_MAX_STAGES", "FERNWHISK_MAX_STAGES"}, 24);
  c["maxVerificationRepairCycles"] = envOnlyNumber({"FERNWHISK_MAX_VERIFY_REPAIRS"}, 2);
  c["maxEvidenceRetriesSameIntelligence"] = envOnlyNumber({"FERNWHISK_MAX_EVIDENCE_RETRIES"}, 1);
  c["maxEvidenceRetryTurns"] = envOnlyNumber({"FERNWHISK_MAX_EVIDENCE_RETRY_TURNS"}, 2);
  c["maxDiagnosticEvidenceRetryTurns"] = envOnlyNumber({"FERNWHISK_MAX_DIAGNOSTIC_EVIDENCE_RETRY_TURNS"}, 1);
  c["maxEvidenceEffortEscalations"] = envOnlyNumber({"FERNWHISK_MAX_EVIDENCE_EFFORT_ESCALATIONS"}, 1);
  c["budgetCredits"] = numberSetting(overrides, "budgetCredits", {"TOVO_BUDGET_CREDITS"}, nullptr);
  c["budgetWarnPercent"] = numberSetting(overrides, "budgetWarnPercent", {"TOVO_BUDGET_WARN_PERCENT"}, 75);
  c["handoffReservePercent"] =
      numberSetting(overrides, "handoffReservePercent", {"TOVO_HANDOFF_RESERVE_PERCENT"}, 5);
  c["handoffWarningPercent"] =
      numberSetting(overrides, "handoffWarningPercent", {"TOVO_HANDOFF_WARNING_PERCENT"}, 10);
  c["handoffReserveEnabled"] =
      flagSetting(overrides, "handoffReserveEnabled", "TOVO_HANDOFF_RESERVE", "0", false, true);
  c["allowTightCapacity"] =
      flagSetting(overrides, "allowTightCapacity", "TOVO_ALLOW_TIGHT_CAPACITY", "1", true, false);
  c["objectiveMode"] = flagSetting(overrides, "objectiveMode", "TOVO_OBJECTIVE_MODE", "1", true, false);
  c["persistCalibration"] =
      isSet(overrides, "persistCalibration") ? overrides.at("persistCalibration") : Json(false);
  auto objectiveKind = firstString({memberOr(overrides, "objectiveKind"), envJson("TOVO_OBJECTIVE_KIND")});
  c["objectiveKind"] = orNull(objectiveKind);
  auto workspaceKind = firstString({memberOr(overrides, "workspaceKind"), envJson("TOVO_WORKSPACE_KIND")});
  c["workspaceKind"] = orNull(workspaceKind);
  c["sandbox"] = "workspace-write";
  c["approvalPolicy"] = "never";
  c["skipGitRepoCheck"] = false;
  c["dryRun"] = false;

  for (const auto& [key, value] : overrides.items())
    c[key] = value;
  c["provider"] = provider;
  c["providerSpec"] = resolved.provider;
  c["providerBinary"] = providerBinary;
  c["models"] = resolved.models;
  return c;
}

} // namespace

Config loadConfig(const Json& overrides) {
  return Config::fromJson(mergedRecord(overrides));
}

int limit(double value, int fallback) {
  if (!std::isfinite(value) || value < 0) return fallback;
  return toInteger<int>(std::floor(value)).value_or(std::numeric_limits<int>::max());
}

Json ModelSpec::toJson() const {
  Json j = Json::object();
  j["tier"] = tier;
  j["capabilityClass"] = capabilityClass;
  j["provider"] = provider;
  j["family"] = family;
  j["model"] = model;
  j["status"] = status;
  j["alias"] = alias;
  j["supportedEfforts"] = supportedEfforts;
  j["creditsPerMillion"] = creditsPerMillion;
  j["replacementOf"] = orNull(replacementOf);
  return j;
}

ModelSpec ModelSpec::fromJson(const Json& j) {
  ModelSpec m;
  m.tier = stringOr(j, "tier");
  m.capabilityClass = stringOr(j, "capabilityClass", m.tier);
  m.provider = stringOr(j, "provider");
  m.model = stringOr(j, "model");
  m.family = stringOr(j, "family", m.model);
  m.status = stringOr(j, "status", "active");
  m.alias = boolOr(j, "alias", false);
  m.supportedEfforts = stringList(memberOr(j, "supportedEfforts"));
  m.creditsPerMillion = memberOr(j, "creditsPerMillion");
  m.replacementOf = stringOpt(j, "replacementOf");
  return m;
}

const ModelSpec* Config::modelFor(std::string_view tier) const {
  for (const ModelSpec& spec : models)
    if (spec.tier == tier) return &spec;
  return nullptr;
}

ModelSpec* Config::modelFor(std::string_view tier) {
  for (ModelSpec& spec : models)
    if (spec.tier == tier) return &spec;
  return nullptr;
}

const ModelSpec* Config::modelNamed(std::string_view model, std::string_view tier) const {
  for (const std::string& t : TIER_ORDER)
    if (const ModelSpec* spec = modelFor(t); spec && spec->model == model) return spec;
  return modelFor(tier);
}

Json Config::toJson() const {
  Json c = Json::object();
  c["mode"] = mode;
  c["provider"] = provider;
  c["providerSpec"] = providerSpec;
  c["providerBinary"] = providerBinary;
  c["codexBinary"] = codexBinary;
  c["claudeBinary"] = claudeBinary;
  Json specs = Json::object();
  for (const ModelSpec& spec : models)
    specs[spec.tier] = spec.toJson();
  c["models"] = std::move(specs);
  c["catalog"] = catalog;
  c["catalogSource"] = catalogSource;
  c["catalogMeta"] = catalogMeta;
  c["catalogUrl"] = orNull(catalogUrl);
  c["autoCatalogUpdates"] = autoCatalogUpdates;
  c["maxEscalationsPerStage"] = maxEscalationsPerStage;
  c["maxStages"] = maxStages;
  c["maxVerificationRepairCycles"] = maxVerificationRepairCycles;
  c["maxEvidenceRetriesSameIntelligence"] = maxEvidenceRetriesSameIntelligence;
  c["maxEvidenceRetryTurns"] = maxEvidenceRetryTurns;
  c["maxDiagnosticEvidenceRetryTurns"] = maxDiagnosticEvidenceRetryTurns;
  c["maxEvidenceEffortEscalations"] = maxEvidenceEffortEscalations;
  c["budgetCredits"] = orNull(budgetCredits);
  c["budgetWarnPercent"] = budgetWarnPercent;
  c["handoffReservePercent"] = handoffReservePercent;
  c["handoffWarningPercent"] = handoffWarningPercent;
  c["handoffReserveEnabled"] = handoffReserveEnabled;
  c["allowTightCapacity"] = allowTightCapacity;
  c["objectiveMode"] = objectiveMode;
  c["persistCalibration"] = persistCalibration;
  c["objectiveKind"] = orNull(objectiveKind);
  c["workspaceKind"] = orNull(workspaceKind);
  c["sandbox"] = sandbox;
  c["approvalPolicy"] = approvalPolicy;
  c["skipGitRepoCheck"] = skipGitRepoCheck;
  c["dryRun"] = dryRun;
  for (const auto& [key, value] : extra.items())
    c[key] = value;
  return c;
}

namespace {

[[noreturn]] void invalidValue(const std::string& key) {
  throw Error("Invalid configuration value for " + key);
}

std::string textValue(const std::string& key, const Json& v) {
  if (!v.is_string()) invalidValue(key);
  return v.get<std::string>();
}
double numberValue(const std::string& key, const Json& v) {
  if (v.is_null()) return NAN;
  if (!v.is_number()) invalidValue(key);
  return v.get<double>();
}

using Member = std::variant<std::string Config::*, std::optional<std::string> Config::*, bool Config::*,
                            double Config::*, std::optional<double> Config::*, Json Config::*>;

const std::map<std::string, Member, std::less<>>& plainFields() {
  static const std::map<std::string, Member, std::less<>> fields = {
      {"mode", &Config::mode},
      {"provider", &Config::provider},
      {"providerSpec", &Config::providerSpec},
      {"providerBinary", &Config::providerBinary},
      {"codexBinary", &Config::codexBinary},
      {"claudeBinary", &Config::claudeBinary},
      {"catalog", &Config::catalog},
      {"catalogSource", &Config::catalogSource},
      {"catalogMeta", &Config::catalogMeta},
      {"catalogUrl", &Config::catalogUrl},
      {"autoCatalogUpdates", &Config::autoCatalogUpdates},
      {"maxEscalationsPerStage", &Config::maxEscalationsPerStage},
      {"maxStages", &Config::maxStages},
      {"maxVerificationRepairCycles", &Config::maxVerificationRepairCycles},
      {"maxEvidenceRetriesSameIntelligence", &Config::maxEvidenceRetriesSameIntelligence},
      {"maxEvidenceRetryTurns", &Config::maxEvidenceRetryTurns},
      {"maxDiagnosticEvidenceRetryTurns", &Config::maxDiagnosticEvidenceRetryTurns},
      {"maxEvidenceEffortEscalations", &Config::maxEvidenceEffortEscalations},
      {"budgetCredits", &Config::budgetCredits},
      {"budgetWarnPercent", &Config::budgetWarnPercent},
      {"handoffReservePercent", &Config::handoffReservePercent},
      {"handoffWarningPercent", &Config::handoffWarningPercent},
      {"handoffReserveEnabled", &Config::handoffReserveEnabled},
      {"allowTightCapacity", &Config::allowTightCapacity},
      {"objectiveMode", &Config::objectiveMode},
      {"persistCalibration", &Config::persistCalibration},
      {"objectiveKind", &Config::objectiveKind},
      {"workspaceKind", &Config::workspaceKind},
      {"sandbox", &Config::sandbox},
      {"approvalPolicy", &Config::approvalPolicy},
      {"skipGitRepoCheck", &Config::skipGitRepoCheck},
      {"dryRun", &Config::dryRun},
  };
  return fields;
}

// Stores `value` in the field, checked against the field's type.
struct FieldWriter {
  Config& c;
  const std::string& key;
  const Json& value;

  void operator()(std::string Config::*m) const { c.*m = textValue(key, value); }
  void operator()(std::optional<std::string> Config::*m) const {
    c.*m = value.is_null() ? std::nullopt : std::optional<std::string>(textValue(key, value));
  }
  void operator()(bool Config::*m) const {
    if (!value.is_boolean()) invalidValue(key);
    c.*m = value.get<bool>();
  }
  void operator()(double Config::*m) const { c.*m = numberValue(key, value); }
  void operator()(std::optional<double> Config::*m) const {
    c.*m = value.is_null() ? std::nullopt : std::optional<double>(numberValue(key, value));
  }
  // Records of the catalogue are kept as they are; reading them never fails.
  void operator()(Json Config::*m) const { c.*m = value; }
};

} // namespace

Config Config::fromJson(const Json& record) {
  Config c;
  if (!record.is_object()) return c;
  const auto& fields = plainFields();
  for (const auto& [key, value] : record.items()) {
    if (key == "models") {
      c.models.clear();
      if (!value.is_object()) invalidValue(key);
      for (const auto& [tier, spec] : value.items()) {
        ModelSpec m = ModelSpec::fromJson(spec);
        m.tier = tier;
        c.models.push_back(std::move(m));
      }
    } else if (auto it = fields.find(key); it != fields.end()) {
      std::visit(FieldWriter{c, key, value}, it->second);
    } else {
      c.extra[key] = value;
    }
  }
  return c;
}

} // namespace tovo::config
