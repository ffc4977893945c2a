#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovo::cli {

// A continuation scheduled as a transient systemd user timer: at `atMs` the user manager runs
// `<program> resume --cwd <cwd> --run-id <runId> --wait`, which takes the run's execution lock
// like any resume, so a job continued meanwhile is never driven twice.
struct ResetTimer {
  std::string program; // this executable
  std::string cwd;
  std::string runId;
  std::int64_t atMs = 0;
  std::vector<std::string> environment; // "NAME=value" entries the continuation needs
};

// "tovo-resume-<run id>": one timer per run, so a second schedule of the same run is refused by
// the user manager instead of doubling it.
std::string resetTimerUnit(const std::string& runId);
// "2026-12-24 08:00:03 UTC": the moment as a systemd calendar time, rounded up to the second.
std::string calendarTime(std::int64_t ms);
// The argument vector of systemd-run for the timer. Every value is one argument of its own: the
// folder and run id come from the user's disk and never pass through a shell.
std::vector<std::string> resetTimerArgv(const ResetTimer& timer);
// The entries of `environment` the continuation needs: PATH (to find the agents), the agents'
// home folders and Tovo's own settings; the user manager's environment has none of the shell's.
std::vector<std::string> timerEnvironment(const std::vector<std::string>& environment);
// This process's environment, as "NAME=value" entries.
std::vector<std::string> processEnvironment();
// Whether a systemd user manager runs for this user: its private socket under XDG_RUNTIME_DIR.
bool userManagerRuns();
// The running executable's path.
std::string ownExecutable();

} // namespace tovo::cli
