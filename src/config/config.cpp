/*
 * Builds the runtime Config. Caller overrides, environment variables, the settings file and the
 * model catalogue are merged into one JSON record. Config::fromJson then types that record, and
 * toJson turns a Config back into the same shape. Precedence is overrides, then environment, then
 * settings, then fixed defaults; the provider's models always come from catalogue resolution. Both
 * directions go through a single table of fields, so a key and its member are paired in one place.
 * Keys outside that table are kept in `extra` and written back unchanged.
 */
#include "config/config.hpp"

#include "config/catalog.hpp"
#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <variant>

namespace tovo::config {

namespace {

// The position in the list, or -1 when the value is absent.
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

// The first candidate that counts and is a string. A counting non-string, such as a number, is
// passed over instead of ending the search.
std::optional<std::string> firstString(std::initializer_list<Json> candidates) {
  for (const Json& c : candidates)
    if (counts(c) && c.is_string()) return c.get<std::string>();
  return std::nullopt;
}

// An unset or empty variable becomes null, which firstString skips.
Json envJson(const char* name) {
  if (auto v = envNonEmpty(name)) return *v;
  return nullptr;
}

// The first of the environment variables that is set, else the fallback. A value the caller
// passes for the field replaces this later, whatever it is.
double envNumberOr(std::initializer_list<const char*> envNames, double fallback) {
  for (const char* name : envNames)
    if (auto n = envNumber(name)) return *n;
  return fallback;
}

std::optional<double> envNumberOpt(std::initializer_list<const char*> envNames) {
  for (const char* name : envNames)
    if (auto n = envNumber(name)) return *n;
  return std::nullopt;
}

// Only the exact value flips the flag. With TOVO_HANDOFF_RESERVE, "0" turns the reserve off, while
// "false" or "no" leave it on.
bool envFlag(const char* envName, const char* envValue, bool whenMatch, bool fallback) {
  if (envVar(envName) == std::optional<std::string>(envValue)) return whenMatch;
  return fallback;
}

// "XHIGH, high,high" -> ["xhigh", "high"]; unknown or empty -> low, medium, high.
Json parseEffortList(const char* envName) {
  Json out = Json::array();
  // Names not in EFFORT_ORDER are dropped, and a repeated name is kept once in the order first
  // seen.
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

// The tier's rank in TIER_ORDER, or -1 for an unknown tier.
int tierIndex(const std::string& tier) {
  return indexIn(TIER_ORDER, tier);
}
int effortIndex(const std::string& effort) {
  return indexIn(EFFORT_ORDER, effort);
}

// Unset or blank gives nothing. Any other text that is not entirely a plain decimal number gives
// NaN instead of nothing, so envNumberOr returns NaN and does not fall back. For example, " 12 "
// gives 12, while "0x10", "inf" and "12abc" give NaN.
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
  // An unknown mode quietly becomes balanced rather than failing.
  if (mode != "economy" && mode != "balanced" && mode != "quality") mode = "balanced";
  const std::string provider = firstString({memberOr(overrides, "provider"), envJson("FERNWHISK_PROVIDER"),
                                            memberOr(settings, "provider")})
                                   .value_or("codex");

  const LoadedCatalog loaded = loadCatalog();
  const Json& providers = memberOr(loaded.catalog, "providers");
  // An unknown provider fails here, listing the ids the loaded catalogue does have.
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
  // Environment model choices act as per-tier overrides in resolveProviderModels and replace the
  // catalogue's preferred model for that tier.
  for (const auto& [tier, envName] : tierEnv)
    if (auto v = envNonEmpty(envName)) tierOverrides[tier] = *v;
  ResolvedModels resolved = resolveProviderModels(loaded.catalog, provider, tierOverrides);

  if (provider == "codex") {
    const std::pair<const char*, const char*> families[] = {{"luna", "FERNWHISK_EFFORTS_LUNA"},
                                                            {"sol", "FERNWHISK_EFFORTS_SOL"},
                                                            {"astra", "FERNWHISK_EFFORTS_ASTRA"}};
    // Every resolved codex model of these families gets its effort list from its variable. Because
    // parseEffortList never returns an empty list, an unset variable still replaces the catalogue
    // list with low, medium and high.
    for (auto& [tier, spec] : resolved.models.items()) {
      (void)tier;
      for (const auto& [family, envName] : families)
        if (spec.at("family") == family) spec["supportedEfforts"] = parseEffortList(envName);
    }
  }

  const bool isCodex = provider == "codex";
  // Binary precedence: providerBinary, then the provider-specific override key, then its
  // environment variable, then the catalogue's binary, and finally the provider id itself.
  const std::string providerBinary =
      firstString({memberOr(overrides, "providerBinary"),
                   memberOr(overrides, isCodex ? "codexBinary" : "claudeBinary"),
                   envJson(isCodex ? "FERNWHISK_CODEX_BIN" : "FERNWHISK_CLAUDE_BIN"),
                   memberOr(resolved.provider, "binary")})
          .value_or(provider);

  Config d;
  d.mode = mode;
  d.provider = provider;
  d.providerSpec = resolved.provider;
  d.providerBinary = providerBinary;
  // The binary of the provider not in use comes only from its environment variable or its plain
  // name.
  d.codexBinary = isCodex ? providerBinary : firstString({envJson("FERNWHISK_CODEX_BIN")}).value_or("codex");
  d.claudeBinary = provider == "claude" ? providerBinary
                                        : firstString({envJson("FERNWHISK_CLAUDE_BIN")}).value_or("claude");
  d.catalog = loaded.catalog;
  d.catalogSource = loaded.source;
  d.catalogMeta = loaded.meta;
  d.catalogUrl = firstString({memberOr(overrides, "catalogUrl"), envJson("FERNWHISK_CATALOG_URL"),
                              memberOr(settings, "catalogUrl")});
  d.autoCatalogUpdates = memberOr(settings, "autoCatalogUpdates") != Json(false);
  // The limits keep the environment value, NaN included, or the default shown. A caller's value
  // for the same key replaces it when the record is typed.
  d.maxEscalationsPerStage = envNumberOr({"FERNWHISK_MAX_ESCALATIONS"}, 3);
  d.maxStages = envNumberOr({"TOVO_MAX_STAGES", "FERNWHISK_MAX_STAGES"}, 24);
  d.maxVerificationRepairCycles = envNumberOr({"FERNWHISK_MAX_VERIFY_REPAIRS"}, 2);
  d.maxEvidenceRetriesSameIntelligence = envNumberOr({"FERNWHISK_MAX_EVIDENCE_RETRIES"}, 1);
  d.maxEvidenceRetryTurns = envNumberOr({"FERNWHISK_MAX_EVIDENCE_RETRY_TURNS"}, 2);
  d.maxDiagnosticEvidenceRetryTurns = envNumberOr({"FERNWHISK_MAX_DIAGNOSTIC_EVIDENCE_RETRY_TURNS"}, 1);
  d.maxEvidenceEffortEscalations = envNumberOr({"FERNWHISK_MAX_EVIDENCE_EFFORT_ESCALATIONS"}, 1);
  // The budget stays absent when the variable is unset, instead of taking a default.
  d.budgetCredits = envNumberOpt({"TOVO_BUDGET_CREDITS"});
  d.budgetWarnPercent = envNumberOr({"TOVO_BUDGET_WARN_PERCENT"}, 75);
  d.handoffReservePercent = envNumberOr({"TOVO_HANDOFF_RESERVE_PERCENT"}, 5);
  d.handoffWarningPercent = envNumberOr({"TOVO_HANDOFF_WARNING_PERCENT"}, 10);
  d.handoffReserveEnabled = envFlag("TOVO_HANDOFF_RESERVE", "0", false, true);
  d.allowTightCapacity = envFlag("TOVO_ALLOW_TIGHT_CAPACITY", "1", true, false);
  d.objectiveMode = envFlag("TOVO_OBJECTIVE_MODE", "1", true, false);
  d.objectiveKind = firstString({memberOr(overrides, "objectiveKind"), envJson("TOVO_OBJECTIVE_KIND")});
  d.workspaceKind = firstString({memberOr(overrides, "workspaceKind"), envJson("TOVO_WORKSPACE_KIND")});

  // The caller's values replace the sources' in place (an unknown key is appended) and are
  // checked when the record is typed; the provider and its models are always the resolved ones.
  Json c = d.toJson();
  // An override key outside the field table ends up in Config::extra. A known key is type-checked
  // in fromJson and throws if its type is wrong.
  for (const auto& [key, value] : overrides.items())
    c[key] = value;
  // These four are written after the overrides, so an override can never change the provider or
  // its resolved models.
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

// Non-finite or negative values take the fallback, the rest are floored, and a value too big for
// int becomes INT_MAX. For example, 3.7 gives 3, -1 gives the fallback, and 1e12 gives INT_MAX.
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

// Missing members take defaults: capabilityClass falls back to the tier, family to the model id,
// and status to "active".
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

// The first spec with this tier, or nullptr when there is none; the non-const overload below does
// the same.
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

// Looks for the model id across all tiers in TIER_ORDER and, failing that, returns the spec of the
// given tier, which may itself be nullptr.
const ModelSpec* Config::modelNamed(std::string_view model, std::string_view tier) const {
  for (const std::string& t : TIER_ORDER)
    if (const ModelSpec* spec = modelFor(t); spec && spec->model == model) return spec;
  return modelFor(tier);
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
  // A null number reads as NaN rather than as an error, which is how an unset numeric field
  // travels through the record.
  if (v.is_null()) return NAN;
  if (!v.is_number()) invalidValue(key);
  return v.get<double>();
}

using Member = std::variant<std::string Config::*, std::optional<std::string> Config::*, bool Config::*,
                            double Config::*, std::optional<double> Config::*, Json Config::*,
                            std::vector<ModelSpec> Config::*>;

// One record key paired with the Config member it fills, dispatched by the member's type through
// std::visit.
struct Field {
  std::string_view key;
  Member member;
};

// Every field of the record, in its order: the one list both directions of the record use.
const std::array<Field, 33>& recordFields() {
  // Adding a serialized member of Config means adding an entry here and raising the array size; a
  // member left out travels only through `extra`.
  static const std::array<Field, 33> fields = {{
      {"mode", &Config::mode},
      {"provider", &Config::provider},
      {"providerSpec", &Config::providerSpec},
      {"providerBinary", &Config::providerBinary},
      {"codexBinary", &Config::codexBinary},
      {"claudeBinary", &Config::claudeBinary},
      {"models", &Config::models},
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
  }};
  return fields;
}

// The record form of one field.
struct FieldReader {
  const Config& c;

  // Optional members become null when empty; the overload for optionals is chosen over this
  // general one.
  template <class T> Json operator()(T Config::*m) const { return c.*m; }
  template <class T> Json operator()(std::optional<T> Config::*m) const { return orNull(c.*m); }
  // Specs become an object keyed by tier; a second spec with the same tier overwrites the first.
  Json operator()(std::vector<ModelSpec> Config::*m) const {
    Json specs = Json::object();
    for (const ModelSpec& spec : c.*m)
      specs[spec.tier] = spec.toJson();
    return specs;
  }
};

// Stores `value` in the field, checked against the field's type.
struct FieldWriter {
  // A value of the wrong type throws "Invalid configuration value" naming the key. Null is allowed
  // only for optional and numeric members.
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
  // One spec per tier, the tier taken from the key.
  void operator()(std::vector<ModelSpec> Config::*m) const {
    (c.*m).clear();
    // The list is cleared before the type check, so a non-object value throws with the models
    // already emptied.
    if (!value.is_object()) invalidValue(key);
    for (const auto& [tier, spec] : value.items()) {
      ModelSpec model = ModelSpec::fromJson(spec);
      // The key wins over any tier written inside the spec.
      model.tier = tier;
      (c.*m).push_back(std::move(model));
    }
  }
};

} // namespace

Json Config::toJson() const {
  Json c = Json::object();
  for (const Field& field : recordFields())
    c[std::string(field.key)] = std::visit(FieldReader{*this}, field.member);
  // Extra keys are written after the table's fields.
  for (const auto& [key, value] : extra.items())
    c[key] = value;
  return c;
}

Config Config::fromJson(const Json& record) {
  Config c;
  // A record that is not an object gives a default Config without error.
  if (!record.is_object()) return c;
  const auto& fields = recordFields();
  for (const auto& item : record.items()) {
    // Named references, not a structured binding: clang 14 (the fuzz build) cannot capture those.
    const std::string& key = item.key();
    const Json& value = item.value();
    // A linear search of the table per key; a key that is not found is kept verbatim in `extra` so
    // that toJson writes it back.
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.key == key; });
    if (it != fields.end())
      std::visit(FieldWriter{c, key, value}, it->member);
    else
      c.extra[key] = value;
  }
  return c;
}

} // namespace tovo::config
