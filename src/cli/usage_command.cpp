#include "cli/commands.hpp"
#include "cli/job_reports.hpp"
#include "config/config.hpp"
#include "forecast/usage.hpp"

#include <iostream>

namespace tovo::cli {

int usageCommand(const ParsedArgs& args) {
  const config::Config config = config::loadConfig(configFor(args));
  const forecast::UsageRecord usage = forecast::readProviderUsage(config);
  if (args.json)
    std::cout << dumpPretty(forecast::toJson(usage)) << "\n";
  else
    printUsage(usage, std::cout);
  return 0;
}

} // namespace tovo::cli
