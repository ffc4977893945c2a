#include "cli/commands.hpp"

#include "agents/doctor.hpp"

#include <iostream>

namespace tovo::cli {

int doctorCommand(const ParsedArgs& args, const config::Config& config) {
  const bool checksPassed = agents::doctor(config, std::cout);
  // Probes spend real turns, so they run only on request and only on a healthy setup.
  if (!args.probe || !checksPassed) return checksPassed ? 0 : 1;
  return agents::probeModels(config, args.cwd, std::cout) ? 0 : 1;
}

} // namespace tovo::cli
