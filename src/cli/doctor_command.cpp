#include "cli/commands.hpp"

#include "agents/doctor.hpp"
#include "agents/provider.hpp"
#include "core/text.hpp"

#include <iostream>
#include <sstream>

namespace tovo::cli {

namespace {

// The doctor report as one document: the same checks, catalogue and capability map, and the
// probes' lines when they ran.
Json doctorJson(const config::Config& config, const std::vector<agents::DoctorCheck>& checks, bool passed,
                const Json& probes) {
  Json checkList = Json::array();
  for (const auto& c : checks)
    checkList.push_back(c.toJson());
  const std::string catalogVersion = stringOr(config.catalog, "catalogVersion");
  Json tiers = Json::array();
  for (const std::string& tier : config::TIER_ORDER) {
    const config::ModelSpec* spec = config.modelFor(tier);
    if (!spec) continue;
    Json efforts = Json::array();
    for (const auto& e : spec->supportedEfforts)
      efforts.push_back(e);
    Json t = Json::object();
    t["tier"] = tier;
    t["model"] = spec->model;
    t["efforts"] = efforts;
    t["replaces"] =
        spec->replacementOf && !spec->replacementOf->empty() ? Json(*spec->replacementOf) : Json();
    tiers.push_back(t);
  }
  Json doc = Json::object();
  doc["provider"] = config.provider;
  doc["label"] = agents::providerLabel(config);
  doc["ok"] = passed;
  doc["checks"] = checkList;
  doc["catalog"] = Json{{"source", config.catalogSource},
                        {"version", catalogVersion.empty() ? Json() : Json(catalogVersion)}};
  doc["tiers"] = tiers;
  doc["experimental"] = stringOr(config.providerSpec, "status") == "experimental";
  doc["probes"] = probes;
  return doc;
}

int doctorAsJson(const ParsedArgs& args, const config::Config& config) {
  const std::vector<agents::DoctorCheck> checks = agents::doctorChecks(config);
  bool passed = true;
  for (const auto& c : checks)
    passed = passed && c.ok;
  Json probes = nullptr;
  bool probesPassed = true;
  if (args.probe && passed) {
    // The probes report line by line; the document carries those lines as they were printed.
    std::ostringstream text;
    probesPassed = agents::probeModels(config, args.cwd, text);
    Json lines = Json::array();
    for (const auto& line : splitLines(text.str()))
      if (!trim(line).empty()) lines.push_back(line);
    probes = Json{{"ok", probesPassed}, {"lines", lines}};
  }
  std::cout << dumpPretty(doctorJson(config, checks, passed, probes)) << "\n";
  return passed && probesPassed ? 0 : 1;
}

} // namespace

int doctorCommand(const ParsedArgs& args, const config::Config& config) {
  if (args.json) return doctorAsJson(args, config);
  const bool checksPassed = agents::doctor(config, std::cout);
  // Probes spend real turns, so they run only on request and only on a healthy setup.
  if (!args.probe || !checksPassed) return checksPassed ? 0 : 1;
  return agents::probeModels(config, args.cwd, std::cout) ? 0 : 1;
}

} // namespace tovo::cli
