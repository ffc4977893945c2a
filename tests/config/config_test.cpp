/*
 * Covers loadConfig, which merges caller overrides, environment variables and the settings file
 * over catalogue defaults, and Config::toJson, the record form that reports and the API read.
 * Model tiers are resolved from the catalogue that loadCatalog picks, a valid cached copy before
 * the bundled one. Resolution follows replacement chains and falls back to any model that lists
 * the tier. To steer that resolution, tests write an edited copy of the bundled catalogue as the
 * cache, and expectError pins exact error messages. The catalogue validator and the settings
 * file's merge rules are checked at the end.
 */
#include "config/catalog.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tovo;
using namespace tovo::config;
using tovo::test::CleanEnvironment;

namespace {

// Lists the tier models in TIER_ORDER so a whole mapping can be compared as one vector.
std::vector<std::string> tierModels(const Json& cfg) {
  std::vector<std::string> out;
  for (const auto& tier : TIER_ORDER)
    out.push_back(cfg["models"][tier]["model"]);
  return out;
}

// A copy of the built-in catalogue with codex's models edited, written as the cached catalogue.
void cacheCatalogWith(const CleanEnvironment& env, const std::function<void(Json&)>& edit) {
  Json catalog = parseJsonOrThrow(*readFile(bundledCatalogPath()));
  edit(catalog);
  // Written under the user folder where loadCatalog finds it, so the next load reports the cache
  // as its source.
  writeFileAtomic(env.userDir() + "/catalog.json", dumpFile(catalog));
}

// The record form, as reports and the API show it.
Json configRecord(const Json& overrides = Json::object()) {
  return loadConfig(overrides).toJson();
}

// Only Error is caught, so any other exception escapes and fails the test; the message must match
// exactly.
void expectError(const std::function<void()>& fn, const std::string& message) {
  try {
    fn();
    ADD_FAILURE() << "expected: " << message;
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

} // namespace

TEST(Config, DefaultsWithNothingConfigured) {
  CleanEnvironment env;
  const Json cfg = configRecord();
  EXPECT_EQ(cfg["mode"], "balanced");
  EXPECT_EQ(cfg["provider"], "codex");
  EXPECT_EQ(cfg["providerBinary"], "codex");
  EXPECT_EQ(cfg["catalogSource"], "bundled");
  // The first two tiers resolve to the same model.
  EXPECT_EQ(tierModels(cfg),
            (std::vector<std::string>{"gpt-6-luna", "gpt-6-luna", "gpt-6.1-sol", "gpt-6-astra"}));
  for (const auto& tier : TIER_ORDER)
    EXPECT_EQ(cfg["models"][tier]["supportedEfforts"], Json({"low", "medium", "high"}));
  EXPECT_EQ(cfg["maxStages"], 24);
  EXPECT_EQ(cfg["maxEscalationsPerStage"], 3);
  EXPECT_EQ(cfg["budgetCredits"], nullptr);
  EXPECT_EQ(cfg["budgetWarnPercent"], 75);
  EXPECT_EQ(cfg["handoffReservePercent"], 5);
  EXPECT_EQ(cfg["handoffWarningPercent"], 10);
  EXPECT_EQ(cfg["handoffReserveEnabled"], true);
  EXPECT_EQ(cfg["allowTightCapacity"], false);
  EXPECT_EQ(cfg["sandbox"], "workspace-write");
  // With no meta file, the meta is an empty object.
  EXPECT_EQ(cfg["catalogMeta"], Json::object());
  const Json& spec = cfg["models"]["strong"];
  EXPECT_EQ(spec["tier"], "strong");
  EXPECT_EQ(spec["family"], "sol");
  EXPECT_EQ(spec["replacementOf"], nullptr);
  EXPECT_EQ(spec["creditsPerMillion"]["output"], 250);
}

TEST(Config, PrecedenceOfOverridesEnvironmentAndSettings) {
  CleanEnvironment env;
  // A mode from the environment that is not a known mode is dropped, and the default stays.
  env.env().set("FERNWHISK_MODE", "turbo");
  EXPECT_EQ(configRecord()["mode"], "balanced");
  env.env().unset("FERNWHISK_MODE");
  // Traced: the settings give economy, the environment's quality then beats them, and a caller
  // override beats both.
  writeSettings({{"mode", "economy"}});
  EXPECT_EQ(configRecord()["mode"], "economy");
  env.env().set("FERNWHISK_MODE", "quality");
  EXPECT_EQ(configRecord()["mode"], "quality");
  EXPECT_EQ(configRecord({{"mode", "economy"}})["mode"], "economy");
  // An explicit override is kept as given, even one the router does not know.
  EXPECT_EQ(configRecord({{"mode", "turbo"}})["mode"], "turbo");

  // When both prefixes set the stage limit, the first prefix's 7 wins over the second's 9.
  env.env().set("TOVO_MAX_STAGES", "7");
  env.env().set("FERNWHISK_MAX_STAGES", "9");
  // Surrounding spaces are trimmed, and zero is accepted as an escalation count.
  env.env().set("FERNWHISK_MAX_ESCALATIONS", " 0 ");
  env.env().set("TOVO_BUDGET_CREDITS", "12.5");
  // A reserve of 0 turns the handoff reserve off and leaves the percentage alone.
  env.env().set("TOVO_HANDOFF_RESERVE", "0");
  // A count that is not a number becomes NaN instead of an error.
  env.env().set("FERNWHISK_MAX_VERIFY_REPAIRS", "many");
  Json cfg = configRecord();
  EXPECT_EQ(cfg["maxStages"], 7);
  EXPECT_EQ(cfg["maxEscalationsPerStage"], 0);
  EXPECT_EQ(cfg["budgetCredits"], 12.5);
  EXPECT_EQ(cfg["handoffReserveEnabled"], false);
  EXPECT_TRUE(std::isnan(cfg["maxVerificationRepairCycles"].get<double>()));
  // The overlay: a null budget from the caller wins over the environment; fixed fields yield.
  cfg = configRecord(
      {{"budgetCredits", nullptr}, {"dryRun", true}, {"handoffReserveEnabled", true}, {"extra", 1}});
  EXPECT_EQ(cfg["budgetCredits"], nullptr);
  EXPECT_EQ(cfg["dryRun"], true);
  EXPECT_EQ(cfg["handoffReserveEnabled"], true);
  EXPECT_EQ(cfg["extra"], 1);
  // The resolved provider fields cannot be overlaid.
  EXPECT_EQ(configRecord({{"models", "x"}, {"providerBinary", ""}})["models"]["cheap"]["model"],
            "gpt-6-luna");
}

TEST(Config, TypedFieldsAndTheRecordFormAgree) {
  CleanEnvironment env;
  env.env().set("FERNWHISK_MAX_VERIFY_REPAIRS", "many");
  env.env().set("TOVO_MAX_STAGES", "7");
  // The caller's keys mix known fields with unknown ones, including a null, so that typed parsing
  // and pass-through are both checked.
  const Config cfg = loadConfig({{"budgetCredits", 12.5}, {"zeta", 1}, {"dryRun", true}, {"alpha", nullptr}});
  EXPECT_EQ(cfg.mode, "balanced");
  EXPECT_EQ(cfg.provider, "codex");
  EXPECT_EQ(cfg.budgetCredits, 12.5);
  EXPECT_TRUE(cfg.dryRun);
  EXPECT_EQ(cfg.maxStages, 7);
  EXPECT_TRUE(std::isnan(cfg.maxVerificationRepairCycles));
  ASSERT_NE(cfg.modelFor("strong"), nullptr);
  EXPECT_EQ(cfg.modelFor("strong")->model, "gpt-6.1-sol");
  EXPECT_EQ(cfg.modelFor("strong")->creditsPerMillion["output"], 250);
  // A tier missing from the mapping gives a null pointer.
  EXPECT_EQ(cfg.modelFor("turbo"), nullptr);
  // Lookup by model name reports the tier the catalogue gives that model and ignores the tier
  // passed in; an unknown name takes the passed tier.
  EXPECT_EQ(cfg.modelNamed("gpt-6-astra", "cheap")->tier, "max");
  EXPECT_EQ(cfg.modelNamed("unknown", "cheap")->tier, "cheap");

  // The record keeps the computed order, then the caller's other keys in the caller's order.
  const Json record = cfg.toJson();
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items())
    keys.push_back(key);
  // Known fields keep their fixed positions even when the caller supplies them, and only the
  // unknown keys zeta and alpha follow, unsorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"mode",
                                            "provider",
                                            "providerSpec",
                                            "providerBinary",
                                            "codexBinary",
                                            "claudeBinary",
                                            "models",
                                            "catalog",
                                            "catalogSource",
                                            "catalogMeta",
                                            "catalogUrl",
                                            "autoCatalogUpdates",
                                            "maxEscalationsPerStage",
                                            "maxStages",
                                            "maxVerificationRepairCycles",
                                            "maxEvidenceRetriesSameIntelligence",
                                            "maxEvidenceRetryTurns",
                                            "maxDiagnosticEvidenceRetryTurns",
                                            "maxEvidenceEffortEscalations",
                                            "budgetCredits",
                                            "budgetWarnPercent",
                                            "handoffReservePercent",
                                            "handoffWarningPercent",
                                            "handoffReserveEnabled",
                                            "allowTightCapacity",
                                            "objectiveMode",
                                            "persistCalibration",
                                            "objectiveKind",
                                            "workspaceKind",
                                            "sandbox",
                                            "approvalPolicy",
                                            "skipGitRepoCheck",
                                            "dryRun",
                                            "zeta",
                                            "alpha"}));
  // Rebuilding from the record and dumping again gives the same line, so the record holds
  // everything fromJson needs.
  EXPECT_EQ(dumpLine(Config::fromJson(record).toJson()), dumpLine(record));
  // Fixes the exact field order and values of one model spec, including a null replacementOf for a
  // model that replaces nothing.
  EXPECT_EQ(
      dumpLine(record["models"]["cheap"]),
      R"({"tier":"cheap","capabilityClass":"cheap","provider":"codex","family":"luna","model":"gpt-6-luna",)"
      R"("status":"active","alias":false,"supportedEfforts":["low","medium","high"],)"
      R"("creditsPerMillion":{"input":2.5,"cached":0.25,"output":12.5},"replacementOf":null})");

  // A caller's value of the wrong type for a known field is refused; null clears what may be
  // absent and leaves a number without one.
  expectError([] { loadConfig({{"dryRun", "yes"}}); }, "Invalid configuration value for dryRun");
  expectError([] { loadConfig({{"mode", 3}}); }, "Invalid configuration value for mode");
  expectError([] { loadConfig({{"maxStages", "12"}}); }, "Invalid configuration value for maxStages");
  // A null catalogue URL leaves the optional empty, while a null stage limit becomes NaN because a
  // number has no empty state.
  const Config cleared = loadConfig({{"catalogUrl", nullptr}, {"maxStages", nullptr}});
  EXPECT_FALSE(cleared.catalogUrl.has_value());
  EXPECT_TRUE(std::isnan(cleared.maxStages));

  // Limits read as whole counts with their fallbacks.
  EXPECT_EQ(limit(3.9, 1), 3);
  // 3.9 truncates to 3 above; negative and NaN inputs take the fallback, and a value beyond int
  // range is clamped to its maximum.
  EXPECT_EQ(limit(-1, 2), 2);
  EXPECT_EQ(limit(std::nan(""), 2), 2);
  EXPECT_EQ(limit(1e300, 2), std::numeric_limits<int>::max());
}

TEST(Config, EffortListsAndBinariesPerProvider) {
  CleanEnvironment env;
  // The strong family's list is lowercased, trimmed and deduplicated in first-seen order, so three
  // entries become two.
  env.env().set("FERNWHISK_EFFORTS_SOL", "XHIGH, high,high");
  // A list holding only an unknown effort leaves the cheap tier's defaults in place.
  env.env().set("FERNWHISK_EFFORTS_LUNA", "turbo");
  Json cfg = configRecord();
  EXPECT_EQ(cfg["models"]["strong"]["supportedEfforts"], Json({"xhigh", "high"}));
  EXPECT_EQ(cfg["models"]["cheap"]["supportedEfforts"], Json({"low", "medium", "high"}));

  // Each provider reads its own binary variable, and the provider not chosen keeps its default
  // name.
  env.env().set("FERNWHISK_CLAUDE_BIN", "/opt/claude");
  cfg = configRecord({{"provider", "claude"}});
  EXPECT_EQ(cfg["providerBinary"], "/opt/claude");
  EXPECT_EQ(cfg["claudeBinary"], "/opt/claude");
  EXPECT_EQ(cfg["codexBinary"], "codex");
  // Under this provider every tier offers only medium effort; the family effort variables set
  // above do not reach it.
  for (const auto& tier : TIER_ORDER)
    EXPECT_EQ(cfg["models"][tier]["supportedEfforts"], Json({"medium"}));
  env.env().unset("FERNWHISK_CLAUDE_BIN");
  // Setting the default provider's binary changes only that provider's field, not the chosen
  // provider's binary.
  env.env().set("FERNWHISK_CODEX_BIN", "/opt/codex");
  cfg = configRecord({{"provider", "claude"}});
  EXPECT_EQ(cfg["providerBinary"], "claude");
  EXPECT_EQ(cfg["codexBinary"], "/opt/codex");
  // A caller override of the default provider's binary field becomes the provider binary when that
  // provider is the one chosen.
  EXPECT_EQ(configRecord({{"codexBinary", "/x/codex"}})["providerBinary"], "/x/codex");
}

TEST(Config, ResolutionFailuresAndFallbacks) {
  CleanEnvironment env;
  // Config loading and the lower-level resolver report an unknown provider in different words.
  expectError(
      [] {
        configRecord({{"provider", "gemini"}});
      },
      "Unknown provider 'gemini'. Available: codex, claude");
  expectError([] { resolveProviderModels(loadCatalog().catalog, "gemini"); },
              "Unknown Tovo provider 'gemini'. Available: codex, claude");
  // A strong-tier override names a model absent from the catalogue, and no model lists that tier,
  // so there is nothing to fall back to.
  env.env().set("FERNWHISK_MODEL_STRONG", "gpt-0-missing");
  expectError([] { configRecord(); }, "No active codex model is available for capability tier 'strong'");

  // With a model that declares the tier, the fallback finds it.
  cacheCatalogWith(env, [](Json& c) {
    c["providers"]["codex"]["models"]["gpt-6-luna"]["tiers"] = Json::array({"strong"});
  });
  // The fallback takes the model that now lists strong and records the requested name as the one
  // it replaces.
  EXPECT_EQ(configRecord()["models"]["strong"]["model"], "gpt-6-luna");
  EXPECT_EQ(configRecord()["models"]["strong"]["replacementOf"], "gpt-0-missing");
  EXPECT_EQ(configRecord()["catalogSource"], "cache");
}

TEST(Config, ReplacementChainsAndCycles) {
  CleanEnvironment env;
  // Strong points through one retired step to a live model. Max points into a two-model loop, and
  // the cheap tier's model is made to list max so the loop has somewhere to fall back.
  cacheCatalogWith(env, [](Json& c) {
    Json& models = c["providers"]["codex"]["models"];
    models["gpt-6.1-sol"]["status"] = "retired";
    models["gpt-6.1-sol"]["replacement"] = "gpt-6-luna";
    models["gpt-6-astra"]["status"] = "deprecated";
    models["gpt-6-astra"]["replacement"] = "gpt-5-old";
    // The added entry has only a status and a replacement, which is enough to close the loop.
    models["gpt-5-old"] = {{"status", "retired"}, {"replacement", "gpt-6-astra"}};
    models["gpt-6-luna"]["tiers"] = Json::array({"max"});
  });
  const Json cfg = configRecord();
  EXPECT_EQ(cfg["models"]["strong"]["model"], "gpt-6-luna");
  // The retired model's replacement serves the tier, and replacementOf names the model it stands
  // in for.
  EXPECT_EQ(cfg["models"]["strong"]["replacementOf"], "gpt-6.1-sol");
  // astra -> gpt-5-old -> astra is a cycle; the tier falls back to a model that lists it.
  EXPECT_EQ(cfg["models"]["max"]["model"], "gpt-6-luna");
}

TEST(Catalog, ValidationAndFallbackToBuiltIn) {
  CleanEnvironment env;
  const Json good = parseJsonOrThrow(*readFile(bundledCatalogPath()));
  EXPECT_TRUE(validateCatalog(good));
  // Each edit works on a fresh copy of the valid catalogue, so each check breaks only what its
  // edit changes.
  auto broken = [&](const std::function<void(Json&)>& edit) {
    Json c = good;
    edit(c);
    return validateCatalog(c);
  };
  // The schema version must be the expected number: a different number fails, and so does a
  // string.
  EXPECT_FALSE(broken([](Json& c) { c["schemaVersion"] = 2; }));
  EXPECT_FALSE(broken([](Json& c) { c["schemaVersion"] = "1"; }));
  // Tier mappings, a models member, known status values and string replacements are all required,
  // while an extra field such as a label is not checked.
  EXPECT_FALSE(broken([](Json& c) { c["providers"]["codex"]["tiers"]["max"] = 5; }));
  EXPECT_FALSE(broken([](Json& c) { c["providers"]["codex"].erase("models"); }));
  EXPECT_FALSE(broken([](Json& c) { c["providers"]["codex"]["models"]["x"] = {{"status", "gone"}}; }));
  EXPECT_FALSE(broken([](Json& c) { c["providers"]["codex"]["models"]["x"] = {{"replacement", 3}}; }));
  EXPECT_TRUE(broken([](Json& c) { c["providers"]["codex"]["label"] = 3; }));
  // A provider without models yet is fine, and the providers after it are still checked.
  EXPECT_TRUE(broken([](Json& c) { c["providers"]["codex"]["models"] = Json::array(); }));
  EXPECT_FALSE(broken([](Json& c) {
    c["providers"]["codex"]["models"] = Json::array();
    c["providers"]["claude"]["tiers"]["max"] = 5;
  }));
  EXPECT_FALSE(broken([](Json& c) {
    c["providers"]["codex"]["models"] = Json::array();
    c["providers"]["claude"]["models"]["x"] = {{"status", "gone"}};
  }));
  // A top level that is not an object fails.
  EXPECT_FALSE(validateCatalog(Json::array()));

  // An invalid cache is ignored, and the bundled catalogue is used.
  cacheCatalogWith(env, [](Json& c) { c["schemaVersion"] = 2; });
  EXPECT_EQ(loadCatalog().source, "bundled");
  // A meta file holding null reads as an empty object, and a catalogue with no usable meta counts
  // as stale.
  writeFileAtomic(env.userDir() + "/catalog-meta.json", "null\n");
  EXPECT_EQ(loadCatalog().meta, Json::object());
  EXPECT_TRUE(catalogStatus().stale);
}

TEST(Settings, MergesKeepsUnknownKeysAndToleratesBrokenFiles) {
  CleanEnvironment env;
  EXPECT_EQ(readSettings(), Json::object());
  // A settings file that is valid JSON but not an object is read as empty.
  writeFileAtomic(settingsPath(), "[1,2]");
  EXPECT_EQ(readSettings(), Json::object());
  writeFileAtomic(settingsPath(), "{\"custom\": {\"a\": 1}, \"updatedAt\": \"2000-01-01T00:00:00.000Z\"}");
  // Writing merges into the existing object, keeps unknown keys and restamps updatedAt.
  const Json merged = writeSettings({{"provider", "claude"}});
  EXPECT_EQ(merged["custom"]["a"], 1);
  EXPECT_EQ(merged["provider"], "claude");
  EXPECT_NE(merged["updatedAt"], "2000-01-01T00:00:00.000Z");
  EXPECT_EQ(readSettings(), merged);
  EXPECT_EQ(settingsPath(), env.userDir() + "/settings.json");
}
