#pragma once

#include "cli/args.hpp"

#include <string>

namespace tovo::cli {

// Each command prints its report and returns the process exit code; failures are thrown as
// tovo::Error and reported by cli::main.
void printHelp();
int planCommand(const ParsedArgs& args, const Json& config);
// Provider checks, then (with --probe-models and passing checks) the live model probes.
int doctorCommand(const ParsedArgs& args, const Json& config);
// Detects the agents, stores the default provider and mode, and prints the doctor report.
int setupCommand(const ParsedArgs& args);
// Project preparation at --cwd (or the working directory) with their reports.
int initCommand(const ParsedArgs& args);
int prepareCommand(const ParsedArgs& args);

} // namespace tovo::cli
