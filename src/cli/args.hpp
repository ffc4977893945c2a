#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovo::cli {

struct ParsedArgs {
  std::string command = "help";
  std::string cwd;
  bool cwdExplicit = false;
  std::optional<std::string> mode;
  std::optional<std::string> provider;
  bool dryRun = false;
  bool skipGitRepoCheck = false;
  bool probe = false;
  double limit = 10;
  bool refresh = false;
  double port = 4783;
  bool open = true;
  std::optional<std::string> catalogUrl;
  std::optional<double> budgetCredits;
  double budgetWarnPercent = 75;
  std::optional<std::string> runId;
  bool forceCapacity = false;
  std::string task;
  bool json = false;              // --json: one JSON document instead of the report
  bool pauseOverForecast = false; // --pause-over-forecast (approve, resume)
  bool help = false;              // --help or -h after a known command: its help, and nothing runs
  bool wait = false;              // --wait (approve, resume): wait through capacity resets, then continue
  int waitWindows = 1;            // --wait-windows <n>: how many resets --wait waits through
  bool atReset = false;           // --at-reset (resume): a user timer continues the job at the reset
};

// Parses the arguments after the program's own path.
ParsedArgs parse(const std::vector<std::string>& args);
// The flag's value; fails with "<flag> requires a value" when missing, empty or another flag.
std::string needValue(const std::string& flag, const std::string* next);
// Overrides for the job commands (usage, forecast, go, approve, resume); `extra` wins.
Json configFor(const ParsedArgs& parsed, const Json& extra = Json::object());
// Overrides for doctor, history, plan, run and unknown commands.
Json generalOverrides(const ParsedArgs& parsed);

} // namespace tovo::cli
