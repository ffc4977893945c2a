/*
 * Builds the server's status answer from configuration members read from the settings and catalog
 * files, plus, per request, the folder's path, repository state and project. Two readings are kept
 * in KeptReading and reused only while their files' stat stamps still match and the clock has not
 * reached their limit. Stamps are taken before a reading is made, so an edit during the read
 * leaves the kept stamps out of date and the next request reads again. A reading is not kept at
 * all when a stamped file changed within RACY_MS of the stamping.
 */
#include "server/routes.hpp"

#include "config/catalog.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/version.hpp"
#include "diagnostics/diagnostics.hpp"
#include "records/run_state.hpp"
#include "routing/repo.hpp"
#include "server/http_server.hpp"
#include "workspace/project.hpp"

#include <algorithm>
#include <limits>
#include <sys/stat.h>
#include <time.h>

namespace tovo::server {

namespace {

// Times within this of the stamping may still change without showing it.
constexpr std::int64_t RACY_MS = 1000;

std::int64_t realtimeMs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Milliseconds since the epoch, truncating the nanoseconds: 5 s and 999,999,999 ns gives 5999.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::int64_t msOf(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Every file the members naming no folder are read from (the environment stays as it was).
std::vector<std::string> configurationFiles() {
  // A change to any of these files makes both kept readings stale, since both stamp this list.
  return {config::settingsPath(), config::cachedCatalogPath(), config::catalogMetaPath(),
          config::bundledCatalogPath()};
}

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
    // Effort control is on for anything but a literal false in the entry.
    p["effortControl"] = memberOr(entry, "effortControl") != Json(false);
    try {
      p["models"] = config::resolveProviderModels(catalog, id).models;
    } catch (const std::exception& e) {
      // Without an error slot, as from providerListings, the failure propagates; with one, only
      // the first message is kept and later failures leave it unchanged.
      if (!error) throw;
      if (!*error) *error = e.what();
      p["models"] = Json::object();
    }
    const Json& all = memberOr(entry, "models");
    // allModels is the entry's raw models member, or an empty object when that member is not an
    // object.
    p["allModels"] = all.is_object() ? all : Json::object();
    listings.push_back(std::move(p));
  }
  return listings;
}

} // namespace

Json providerListings(const Json& catalog) {
  return listings(catalog, nullptr);
}

// The providers are listed without an error slot, so one provider whose tiers cannot be resolved
// fails the whole listing.
Json catalogListing(bool withProviders) {
  const config::CatalogStatus status = config::catalogStatus();
  Json c = catalogSummary(status);
  if (withProviders) c["providers"] = providerListings(status.loaded.catalog);
  return c;
}

namespace {

// version, provider, betaDiagnostics, catalog, providers and, when something could not be loaded,
// configError.
Json readConfigurationMembers() {
  // The launcher knows this server by `version` and `providers`: a configuration that cannot be
  // loaded is reported inside the answer rather than failing it.
  std::optional<std::string> configError;
  // The two loads are tried apart, so a broken settings file still leaves the catalog summary;
  // when both fail, the settings error is the one reported.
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
  // Listings prefer the catalog inside the loaded configuration, then the catalog status; with
  // neither, the provider list is empty.
  const Json* catalogJson = cfg ? &cfg->catalog : catalog ? &catalog->loaded.catalog : nullptr;
  Json p = Json::object();
  p["version"] = VERSION;
  p["provider"] = cfg ? Json(cfg->provider) : Json(nullptr);
  p["betaDiagnostics"] = diagnostics::betaDiagnosticsStatus();
  p["catalog"] = catalog ? catalogSummary(*catalog) : Json(nullptr);
  p["providers"] = catalogJson ? listings(*catalogJson, &configError) : Json::array();
  if (configError) p["configError"] = *configError;
  return p;
}

// Until when members read now stay true with their files unchanged: a fresh catalog turns stale
// a day after it was checked.
std::int64_t trueUntil(const Json& members) {
  const Json& catalog = memberOr(members, "catalog");
  // A missing or already stale catalog cannot turn stale later, so such a reading has no time
  // limit.
  if (!catalog.is_object() || memberOr(catalog, "stale") != Json(false))
    return std::numeric_limits<std::int64_t>::max();
  const auto checked = parseIsoMs(stringOr(catalog, "checkedAt"));
  // Example: a checkedAt of t ms gives t plus CATALOG_REFRESH_MS; an unreadable checkedAt gives 0,
  // a limit already passed, so that reading is never reused.
  return checked ? *checked + config::CATALOG_REFRESH_MS : 0;
}

Json configurationMembers(const ServerState& state) {
  if (auto kept = state.statusCache->configuration.get()) return std::move(*kept);
  // Stamping before the read means an edit made during the read leaves the kept stamps older than
  // the files.
  KeptReading::Stamps before = KeptReading::stamp(configurationFiles());
  Json members = readConfigurationMembers();
  state.statusCache->configuration.keep(members, std::move(before), trueUntil(members));
  return members;
}

} // namespace

KeptReading::Stamps KeptReading::stamp(std::vector<std::string> paths) {
  Stamps s;
  s.takenMs = realtimeMs();
  for (const auto& path : paths) {
    struct stat st {};
    // A missing or unreadable path stamps as a dash, so its later creation also breaks the match.
    if (::stat(path.c_str(), &st) != 0) {
      s.values.emplace_back("-");
      continue;
    }
    // Device, inode, mode, size and both change times identify a file's state; a replaced file
    // differs in inode even with equal times.
    s.values.push_back(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
                       std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" +
                       std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec));
    // ctime counts here too, so a mode or owner change near stamping also keeps a reading from
    // being kept.
    s.newestMs = std::max({s.newestMs, msOf(st.st_mtim), msOf(st.st_ctim)});
  }
  s.paths = std::move(paths);
  return s;
}

bool KeptReading::holds() const {
  std::unique_lock lock(m_mutex);
  if (!m_value || nowMs() >= m_untilMs) return false;
  const Stamps kept = m_stamps;
  lock.unlock();
  return stamp(kept.paths).values == kept.values;
}

std::optional<Json> KeptReading::get() const {
  if (!holds()) return std::nullopt;
  std::lock_guard lock(m_mutex);
  return m_value;
}

std::shared_ptr<const std::string> KeptReading::getPrinted() const {
  if (!holds()) return nullptr;
  std::lock_guard lock(m_mutex);
  return m_printed;
}

void KeptReading::keep(Json value, Stamps before, std::int64_t untilMs) {
  std::lock_guard lock(m_mutex);
  // Example: files last changed at 10,000 ms and stamped at 10,500 ms fall within RACY_MS, so
  // nothing is kept and any older reading is dropped; stamped at 11,001 ms, the reading would be
  // kept.
  if (before.newestMs >= before.takenMs - RACY_MS) {
    m_value.reset();
    m_printed.reset();
    return;
  }
  // The printed line is made once here, so getPrinted can send it on every reuse without printing
  // again.
  m_printed = std::make_shared<const std::string>(dumpLine(value));
  m_value = std::move(value);
  m_stamps = std::move(before);
  m_untilMs = untilMs;
}

Json statusPayload(const ServerState& state, const std::optional<std::string>& target) {
  Json p = configurationMembers(state);
  std::optional<Json> configError;
  if (const auto it = p.find("configError"); it != p.end()) {
    configError = std::move(*it);
    p.erase(it);
  }
  p["cwd"] = orNull(target);
  p["repo"] = target ? routing::inspectRepo(*target, routing::Inspection::ReadOnly).toJson() : Json(nullptr);
  const auto project = target ? workspace::readProject(*target) : std::nullopt;
  p["project"] = orNull(project);
  if (configError) p["configError"] = std::move(*configError);
  return p;
}

void statusRoute(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const auto cwdParam = ex->request().param("cwd");
  // Only a request without cwd may be answered at once from the kept printed reply; every other
  // request, and a miss, goes to the offloaded work.
  if (!cwdParam) {
    if (auto kept = s.statusCache->withoutFolder.getPrinted()) return ex->replyPrinted(200, std::move(kept));
  }
  routes::offloadReply(s, ex, [&s, cwdParam]() -> routes::Reply {
    if (cwdParam) return {200, statusPayload(s, routes::optionalCwd(Json(*cwdParam)))};
    std::vector<std::string> files = configurationFiles();
    // The runs folder is stamped along with the configuration files, so a change there breaks the
    // kept answer too.
    files.push_back(config::runsDir(s.startDir));
    KeptReading::Stamps before = KeptReading::stamp(std::move(files));
    bool unfinished = false;
    // A paused or running saved run in the start folder makes the answer describe that folder.
    for (const auto& state : records::listRunStates(s.startDir))
      unfinished = unfinished || state.status == records::RunStatus::Paused ||
                   state.status == records::RunStatus::Running;
    Json payload = statusPayload(s, unfinished ? std::optional(s.startDir) : std::nullopt);
    // The folder's Git state is read afresh on every request, so only an answer without one is kept.
    if (!unfinished) s.statusCache->withoutFolder.keep(payload, std::move(before), trueUntil(payload));
    return {200, std::move(payload)};
  });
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
