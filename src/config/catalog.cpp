/*
 * Keeps the model catalogue: it loads a cached copy or the bundled copy, checks the schema, and
 * maps each capability tier of a provider to an active model. It also refreshes the cache from the
 * network at most once per refresh interval and prints a report of it. Each refresh attempt,
 * whether it succeeds or fails, is noted in a meta record. catalogStatus reads the checkedAt time
 * of that record to judge staleness. A refresh writes the cache file that the next loadCatalog
 * prefers over the bundled copy.
 */
#include "config/catalog.hpp"

#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/text.hpp"

#include <iostream>
#include <set>

namespace tovo::config {

// Used only when neither the options, the environment nor the settings name a URL.
const char* const DEFAULT_CATALOG_URL =
    "https://raw.githubusercontent.com/tovo-ai/tovo/main/catalog/models.json";

namespace {

// These are the only status values validateCatalog accepts for a model.
bool isKnownStatus(const std::string& s) {
  return s == "active" || s == "deprecated" || s == "retired" || s == "unclassified";
}

// A model without a status is treated as active.
std::string modelStatus(const Json& entry) {
  return stringOr(entry, "status", "active");
}

std::string providerIds(const Json& catalog) {
  std::vector<std::string> ids;
  for (const auto& [id, _] : memberOr(catalog, "providers").items())
    ids.push_back(id);
  return join(ids, ", ");
}

// Turns a resolved catalogue entry into the spec that Config reads back through
// ModelSpec::fromJson. `preferred` is the id asked for, which may differ from the model finally
// chosen.
Json buildModelSpec(const std::string& tier, const std::string& providerId, const std::string& modelId,
                    const Json& entry, const std::string& preferred) {
  Json spec = Json::object();
  spec["tier"] = tier;
  spec["capabilityClass"] = tier;
  spec["provider"] = providerId;
  spec["family"] = stringOr(entry, "family", modelId);
  spec["model"] = modelId;
  spec["status"] = modelStatus(entry);
  const Json& alias = memberOr(entry, "alias");
  // A boolean alias is taken as is. Any other value is true unless it is null, 0 or an empty
  // string.
  spec["alias"] =
      alias.is_boolean() ? alias.get<bool>() : !alias.is_null() && alias != Json(0) && alias != Json("");
  const Json& efforts = memberOr(entry, "supportedEfforts");
  // A missing or empty effort list becomes ["medium"].
  spec["supportedEfforts"] = efforts.is_array() && !efforts.empty() ? efforts : Json::array({"medium"});
  const Json& price = memberOr(entry, "creditsPerMillion");
  spec["creditsPerMillion"] = price.is_null() ? Json(nullptr) : price;
  // Set only when the replacement chain or the fallback picked a model other than the preferred
  // one.
  spec["replacementOf"] = modelId != preferred ? Json(preferred) : Json(nullptr);
  return spec;
}

// The meta record only notes the last attempt: a user folder that cannot be written (a
// read-only disk, FERNWHISK_HOME naming a file) must not turn a refresh into a failure.
void writeMeta(const Json& meta) {
  // Only Error is swallowed; the refresh result is returned whether or not the note was written.
  try {
    writeFileAtomic(catalogMetaPath(), dumpFile(meta));
  } catch (const Error&) {
  }
}

} // namespace

std::string bundledCatalogPath() {
  return shippedPath("catalog/models.json");
}

// Checks only what resolution and printing rely on: every provider must name every tier by a
// string. Whether that name exists as a model is left to resolveProviderModels.
bool validateCatalog(const Json& value) {
  if (!value.is_object()) return false;
  const Json& version = memberOr(value, "schemaVersion");
  // The version must be numeric and equal to 1; the string "1" is rejected.
  if (!version.is_number() || version.get<double>() != 1) return false;
  const Json& providers = memberOr(value, "providers");
  if (!providers.is_object()) return false;
  for (const auto& [id, entry] : providers.items()) {
    if (id.empty() || !entry.is_object()) return false;
    // A provider missing either member fails the whole catalogue, not just itself.
    if (!hasMember(entry, "models") || !hasMember(entry, "tiers")) return false;
    const Json& tiers = entry.at("tiers");
    for (const auto& tier : TIER_ORDER)
      if (!memberOr(tiers, tier).is_string()) return false;
    const Json& models = entry.at("models");
    if (!models.is_object()) {
      if (models.is_array() && models.empty()) continue; // a provider without models yet
      return false;
    }
    for (const auto& [modelId, model] : models.items()) {
      if (modelId.empty() || !model.is_object()) return false;
      if (hasMember(model, "status") &&
          !(model.at("status").is_string() && isKnownStatus(model.at("status"))))
        return false;
      if (hasMember(model, "replacement") && !model.at("replacement").is_string()) return false;
    }
  }
  return true;
}

// A valid cache wins. Otherwise the bundled copy must be valid, or this throws, because there is
// nothing left to fall back to.
LoadedCatalog loadCatalog() {
  LoadedCatalog out;
  if (auto cached = readJsonFile(cachedCatalogPath()); cached && validateCatalog(*cached)) {
    out.catalog = std::move(*cached);
    out.source = "cache";
    out.path = cachedCatalogPath();
  } else {
    auto bundled = readJsonFile(bundledCatalogPath());
    if (!bundled || !validateCatalog(*bundled)) throw Error("Bundled Tovo model catalogue is invalid");
    out.catalog = std::move(*bundled);
    out.source = "bundled";
    out.path = bundledCatalogPath();
  }
  auto meta = readJsonFile(catalogMetaPath());
  // A missing, unreadable or null meta record becomes an empty object, so callers can look members
  // up without checks.
  out.meta = meta && !meta->is_null() ? *meta : Json::object();
  return out;
}

// Each tier follows the same order: the override or the catalogue's preference, its replacement
// chain until an active model, then any active model that lists the tier. If all of these fail,
// the call throws.
ResolvedModels resolveProviderModels(const Json& catalog, const std::string& providerId,
                                     const Json& overrides) {
  const Json& providers = memberOr(catalog, "providers");
  if (!hasMember(providers, providerId))
    throw Error("Unknown Tovo provider '" + providerId + "'. Available: " + providerIds(catalog));
  const Json& provider = providers.at(providerId);
  const Json& models = memberOr(provider, "models");
  ResolvedModels out;
  out.provider = provider;
  out.models = Json::object();
  for (const auto& tier : TIER_ORDER) {
    // An override for the tier replaces the catalogue's preference entirely.
    const std::string preferred =
        stringOpt(overrides, tier).value_or(stringOr(memberOr(provider, "tiers"), tier));
    std::optional<std::string> resolved;
    std::set<std::string> visited;
    std::string id = preferred;
    // The visited set ends a replacement cycle. For example, a → b → a with neither active stops
    // at the second a, and a missing id ends the walk too.
    while (!visited.count(id) && hasMember(models, id)) {
      visited.insert(id);
      const Json& entry = models.at(id);
      if (modelStatus(entry) == "active") {
        resolved = id;
        break;
      }
      auto next = stringOpt(entry, "replacement");
      if (!next) break;
      id = *next;
    }
    // The fallback takes the first active model, in the iteration order of the models object,
    // whose "tiers" array contains this tier.
    if (!resolved && models.is_object()) {
      for (const auto& [modelId, entry] : models.items()) {
        const Json& tiers = memberOr(entry, "tiers");
        if (modelStatus(entry) != "active" || !tiers.is_array()) continue;
        if (std::find(tiers.begin(), tiers.end(), Json(tier)) != tiers.end()) {
          resolved = modelId;
          break;
        }
      }
    }
    if (!resolved)
      throw Error("No active " + providerId + " model is available for capability tier '" + tier + "'");
    // For example, a preferred "m1" that is deprecated, with replacement "m2" that is active,
    // yields a spec for m2 with replacementOf "m1".
    out.models[tier] = buildModelSpec(tier, providerId, *resolved, models.at(*resolved), preferred);
  }
  return out;
}

// Stale when checkedAt is missing, unparseable, or at least CATALOG_REFRESH_MS (one day) old.
CatalogStatus catalogStatus() {
  CatalogStatus status;
  status.loaded = loadCatalog();
  const Json& checked = memberOr(status.loaded.meta, "checkedAt");
  if (checked.is_string()) status.checkedAt = checked.get<std::string>();
  std::optional<std::int64_t> when = status.checkedAt ? parseIsoMs(*status.checkedAt) : std::nullopt;
  status.stale = !when || nowMs() - *when >= CATALOG_REFRESH_MS;
  return status;
}

// The checks run in a fixed order: the network switch, then the settings switch, then the one-day
// throttle. Only the network switch also binds a forced refresh.
Json refreshCatalog(const RefreshOptions& options) {
  auto skipped = [](const char* reason) {
    return Json{{"updated", false}, {"skipped", true}, {"reason", reason}};
  };
  if (envVar("FERNWHISK_DISABLE_CATALOG_NETWORK") == std::optional<std::string>("1"))
    return skipped("network disabled");
  const Json settings = readSettings();
  // Only an explicit false in the settings turns automatic updates off; a missing setting leaves
  // them on.
  if (memberOr(settings, "autoCatalogUpdates") == Json(false) && !options.force)
    return skipped("automatic updates disabled");
  const Json meta = readJsonFile(catalogMetaPath()).value_or(Json::object());
  const Json& checked = memberOr(meta, "checkedAt");
  const std::optional<std::int64_t> last =
      checked.is_string() ? parseIsoMs(checked.get<std::string>()) : std::nullopt;
  if (!options.force && last && nowMs() - *last < CATALOG_REFRESH_MS)
    return skipped("catalogue recently checked");

  // URL precedence: the caller's option, then FERNWHISK_CATALOG_URL, then the settings, then the
  // default. An empty value at any level is skipped.
  std::string url = DEFAULT_CATALOG_URL;
  if (options.url && !options.url->empty())
    url = *options.url;
  else if (auto envUrl = envNonEmpty("FERNWHISK_CATALOG_URL"))
    url = *envUrl;
  else if (auto s = stringOpt(settings, "catalogUrl"); s && !s->empty())
    url = *s;

  HttpRequest request;
  request.url = url;
  request.headers = {{"accept", "application/json"}, {"user-agent", "Tovo/0.5.0"}};
  request.timeoutMs = CATALOG_FETCH_TIMEOUT_MS;
  const HttpResponse response = httpRequest(request);

  // Each failure path leaves a message here: a transport error, a status outside 200–299, a parse
  // error, a schema failure or a failed cache write. An empty message means success.
  std::string failure;
  Json document;
  if (response.error) {
    failure = *response.error;
  } else if (response.status < 200 || response.status > 299) {
    failure = "HTTP " + std::to_string(response.status);
  } else {
    try {
      document = parseJsonOrThrow(response.body);
      if (!validateCatalog(document)) failure = "remote catalogue failed schema validation";
    } catch (const Error& e) {
      failure = e.what();
    }
  }
  if (failure.empty()) {
    try {
      // The cache is written only for a document that passed validation, so loadCatalog never
      // reads back a remote copy it would reject.
      writeFileAtomic(cachedCatalogPath(), dumpFile(document));
    } catch (const Error& e) {
      failure = e.what();
    }
  }
  Json record = Json::object();
  // checkedAt is recorded for failures too, so a failed attempt also holds off the next automatic
  // try for a day.
  record["checkedAt"] = nowIso();
  record["url"] = url;
  if (!failure.empty()) {
    record["updated"] = false;
    record["error"] = failure;
    writeMeta(record);
    return Json{{"updated", false}, {"error", failure}, {"url", url}};
  }
  const Json& version = memberOr(document, "catalogVersion");
  // A version that is not a string is stored as null.
  record["catalogVersion"] = version.is_string() ? version : Json(nullptr);
  record["updated"] = true;
  writeMeta(record);
  return Json{{"updated", true}, {"catalog", document}, {"url", url}};
}

// Only silence is forced. `force` stays as the caller set it, so the disable switches and the
// daily throttle still apply.
Json maybeRefreshCatalog(RefreshOptions options) {
  options.silent = true;
  return refreshCatalog(options);
}

// The refresh runs before the status is read, so a new cache shows up in the report at once.
CatalogStatus printModels(bool refresh) {
  std::optional<Json> result;
  if (refresh) {
    RefreshOptions options;
    options.force = true;
    result = refreshCatalog(options);
  }
  CatalogStatus status = catalogStatus();
  const Json settings = readSettings();
  const Json& catalog = status.loaded.catalog;
  std::string out = "Tovo model catalogue\n\n";
  out += "Source: " + status.loaded.source + "\n";
  out += "Version: " + stringOr(catalog, "catalogVersion", "unknown") + "\n";
  out += "Catalogue updated: " + stringOr(catalog, "updatedAt", "unknown") + "\n";
  out += "Last checked: " + status.checkedAt.value_or("never") + "\n";
  out += std::string("Automatic updates: ") +
         (memberOr(settings, "autoCatalogUpdates") == Json(false) ? "off" : "on") + "\n";
  if (result) {
    std::string line;
    // The refresh line is checked in order: updated, then error, then skipped reason, then "no
    // change".
    if (boolOr(*result, "updated", false))
      line = "updated";
    else if (isSet(*result, "error"))
      line = "using local catalogue · " + stringOr(*result, "error");
    else if (boolOr(*result, "skipped", false))
      line = stringOr(*result, "reason");
    else
      line = "no change";
    out += "Refresh: " + line + "\n";
  }
  for (const auto& [id, provider] : memberOr(catalog, "providers").items()) {
    out += "\n" + stringOr(provider, "label", id);
    if (stringOr(provider, "status") == "experimental") out += " · EXPERIMENTAL";
    out += "\n";
    // This throws when the provider has no active model for a tier, which aborts the whole report.
    const ResolvedModels resolved = resolveProviderModels(catalog, id);
    // Models already printed against a tier are skipped in the "other" list below.
    std::set<std::string> routed;
    for (const auto& tier : TIER_ORDER) {
      const Json& spec = resolved.models.at(tier);
      const std::string model = spec.at("model");
      routed.insert(model);
      // Columns are padded to 7 characters for the tier and 24 for the model id.
      out += "  " + padEnd(tier, 7) + " " + padEnd(model, 24) + " " + spec.at("status").get<std::string>();
      if (spec.at("alias").get<bool>()) out += " · rolling alias";
      if (spec.at("replacementOf").is_string())
        out += " · replacement for " + spec.at("replacementOf").get<std::string>();
      out += "\n";
    }
    const Json& models = memberOr(provider, "models");
    // A provider whose models are an empty array lists only its tier rows.
    if (!models.is_object()) continue;
    for (const auto& [modelId, entry] : models.items()) {
      if (routed.count(modelId)) continue;
      const std::string st = modelStatus(entry);
      out += "  " + padEnd("other", 7) + " " + padEnd(modelId, 24) + " " + st;
      if (st == "unclassified") out += " · not routed until classified";
      out += "\n";
    }
  }
  std::cout << out << std::flush;
  return status;
}

} // namespace tovo::config
