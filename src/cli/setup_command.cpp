/*
 * Runs the agent setup for the chosen provider, with balanced mode and a catalogue refresh always
 * requested.
 */
#include "cli/commands.hpp"

#include "agents/setup.hpp"

#include <iostream>

namespace tovo::cli {

int setupCommand(const ParsedArgs& args) {
  agents::SetupOptions options;
  options.provider = args.provider;
  options.mode = "balanced";
  options.catalogUrl = args.catalogUrl;
  options.refresh = true;
  agents::setupFernwhisk(options, std::cout);
  return 0;
}

} // namespace tovo::cli
