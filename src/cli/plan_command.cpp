/*
 * Previews the route for a task without running it, printing the mode, provider, repository
 * summary and route decision as one JSON document.
 */
#include "cli/commands.hpp"

#include "config/config.hpp"
#include "routing/repo.hpp"
#include "routing/router.hpp"

#include <iostream>

namespace tovo::cli {

int planCommand(const ParsedArgs& args, const config::Config& cfg) {
  // Without --cwd the working directory is deliberately not inspected.
  const routing::RepoSummary summary =
      args.cwdExplicit ? routing::inspectRepo(args.cwd) : routing::emptyRepoSummary();
  // The route is computed the same way whether the summary comes from a real repository or is
  // empty.
  const routing::RouteDecision route = routing::routeTask(args.task, summary, cfg);
  Json out = Json::object();
  out["mode"] = cfg.mode;
  out["provider"] = cfg.provider;
  out["repo"] = summary.toJson();
  out["route"] = route.toJson();
  std::cout << dumpPretty(out) << "\n";
  return 0;
}

} // namespace tovo::cli
