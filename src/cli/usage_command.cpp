/*
 * Reports provider capacity and, for each usage window, when it is projected to run out, either as
 * text or as one JSON document with a runOut list.
 */
#include "cli/commands.hpp"
#include "cli/job_reports.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/clock.hpp"
#include "forecast/run_out.hpp"
#include "forecast/usage.hpp"

#include <iostream>

namespace tovo::cli {

int usageCommand(const ParsedArgs& args) {
  // The configuration is loaded from the arguments because reading usage depends on the selected
  // provider.
  const config::Config config = config::loadConfig(configFor(args));
  const forecast::UsageRecord usage = forecast::readProviderUsage(config);
  // The read above has joined the series, so the projection includes it.
  const std::vector<forecast::RunOutProjection> runOut =
      forecast::projectRunOuts(forecast::loadUsageSeries(config::usageSeriesPath()), usage);
  if (args.json) {
    // The JSON form is the usage record with the projections added under runOut, in the order
    // projectRunOuts returned them.
    Json doc = forecast::toJson(usage);
    Json list = Json::array();
    for (const auto& p : runOut)
      list.push_back(forecast::toJson(p));
    doc["runOut"] = std::move(list);
    std::cout << dumpPretty(doc) << "\n";
  } else {
    printUsage(usage, std::cout);
    printRunOut(runOut, std::cout);
  }
  return 0;
}

} // namespace tovo::cli
