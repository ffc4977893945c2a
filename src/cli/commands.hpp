#pragma once

#include "cli/args.hpp"

#include <string>

namespace tovo::cli {

// Each command prints its report and returns the process exit code; failures are thrown as
// tovo::Error and reported by cli::main.
void printHelp();
int planCommand(const ParsedArgs& args, const Json& config);
// Project preparation at --cwd (or the working directory) with their reports.
int initCommand(const ParsedArgs& args);
int prepareCommand(const ParsedArgs& args);

} // namespace tovo::cli
