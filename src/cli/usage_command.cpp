#include "cli/commands.hpp"
#include "cli/job_reports.hpp"
#include "config/config.hpp"
#include "forecast/usage.hpp"

#include <iostream>

namespace tovo::cli {

int usageCommand(const ParsedArgs& args) {
  const config::Config config = config::loadConfig(configFor(args));
  printUsage(forecast::readProviderUsage(config), std::cout);
  return 0;
}

} // namespace tovo::cli
