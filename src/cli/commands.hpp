#pragma once

#include "cli/args.hpp"
#include "config/config.hpp"

#include <string>

namespace tovo::cli {

// Each command prints its report and returns the process exit code; failures are thrown as
// tovo::Error and reported by cli::main.
void printHelp();
int planCommand(const ParsedArgs& args, const config::Config& config);
// Provider checks, then (with --probe-models and passing checks) the live model probes.
int doctorCommand(const ParsedArgs& args, const config::Config& config);
// Detects the agents, stores the default provider and mode, and prints the doctor report.
int setupCommand(const ParsedArgs& args);
// Project preparation at --cwd (or the working directory) with their reports.
int initCommand(const ParsedArgs& args);
int prepareCommand(const ParsedArgs& args);
// The legacy direct run: the whole job through the execution loop, and the paused marker line
// when it pauses.
int runCommand(const ParsedArgs& args, const config::Config& config);
// "__TOVO_PAUSED__:" + {runId, cwd, usage, pause} of a pause result.
std::string pausedMarkerLine(const std::string& cwd, const Json& pauseResult);
// Beta diagnostics: status (default), on or off.
int diagnosticsCommand(const ParsedArgs& args);
// The provider's live capacity report.
int usageCommand(const ParsedArgs& args);
// A continuation handoff for the given run, else the newest paused run, else the newest run.
int handoffCommand(const ParsedArgs& args);
// forecast and go: objective intake, then the job forecast and its report; nothing executes.
int forecastCommand(const ParsedArgs& args);
// approve: runs a forecast through the capacity gate; resume: continues a paused or interrupted
// job, or reports that capacity is still short. Both end with the marker lines a supervisor reads.
int approveCommand(const ParsedArgs& args);
int resumeCommand(const ParsedArgs& args);
// "__TOVO_WAITING_CAPACITY__:" + {runId, cwd, usage, reserve, pause} of a waiting result.
std::string waitingCapacityMarkerLine(const std::string& cwd, const Json& result);
// The run history of --cwd (or the working directory), newest first, --limit runs.
int historyCommand(const ParsedArgs& args);
// The catalogue report, or with --json the record the UI server answers for the catalogue.
int modelsCommand(const ParsedArgs& args);
// Runs the local UI server until the process ends.
int uiCommand(const ParsedArgs& args);

} // namespace tovo::cli
