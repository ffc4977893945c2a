/*
 * Builds the systemd-run invocation that continues a paused run at a later time. It also supplies
 * its inputs: the filtered environment, this executable's path, and whether a user manager is
 * present to accept the timer.
 */
#include "cli/reset_timer.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

// The process environment as the C runtime keeps it, read directly by processEnvironment.
extern char** environ;

namespace tovo::cli {

namespace {

// An entry needs a name before its '=' ("=x" and "PATH" alone are refused), and the name must be
// one of the listed variables or carry one of the two prefixes.
bool passedOn(const std::string& entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  // A value that would end the property's line is no value systemd-run takes.
  if (std::any_of(entry.begin(), entry.end(), [](char c) { return c == '\n' || c == '\r'; })) return false;
  const std::string name = entry.substr(0, eq);
  return name == "PATH" || name == "TZ" || name == "CODEX_HOME" || name == "CLAUDE_CONFIG_DIR" ||
         startsWith(name, "TOVO_") || startsWith(name, "FERNWHISK_");
}

} // namespace

std::string resetTimerUnit(const std::string& runId) {
  return "tovo-resume-" + runId;
}

std::string calendarTime(std::int64_t ms) {
  // Adding 999 before the division rounds up: 1500 ms becomes 2 s, so the timer never fires before
  // the moment.
  const std::int64_t seconds = (ms + 999) / 1000;
  const std::string iso = isoFromMs(seconds * 1000); // "2026-12-24T08:00:03.000Z"
  // The date and the time are cut out of the ISO text and joined with a space, and the millisecond
  // part and the "Z" are dropped.
  return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
}

std::vector<std::string> resetTimerArgv(const ResetTimer& timer) {
  const std::string unit = resetTimerUnit(timer.runId);
  // The options come first, then one --setenv per kept entry, then "--", so that everything after
  // it is taken as the command and never as an option of systemd-run.
  std::vector<std::string> argv = {"systemd-run",
                                   "--user",
                                   "--unit=" + unit,
                                   "--description=Tovo continues run " + timer.runId +
                                       " when capacity returns",
                                   "--on-calendar=" + calendarTime(timer.atMs),
                                   "--timer-property=AccuracySec=1s",
                                   "--collect"};
  for (const std::string& entry : timer.environment)
    argv.push_back("--setenv=" + entry);
  argv.insert(argv.end(),
              {"--", timer.program, "resume", "--cwd", timer.cwd, "--run-id", timer.runId, "--wait"});
  return argv;
}

std::vector<std::string> timerEnvironment(const std::vector<std::string>& environment) {
  std::vector<std::string> kept;
  for (const std::string& entry : environment)
    if (passedOn(entry)) kept.push_back(entry);
  return kept;
}

// Entries are copied in the order the runtime holds them, stopping at the null terminator.
std::vector<std::string> processEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; e && *e; ++e)
    entries.emplace_back(*e);
  return entries;
}

// An unset or empty XDG_RUNTIME_DIR means no manager. The error_code form makes a failed check
// return false instead of throwing.
bool userManagerRuns() {
  const auto runtime = envNonEmpty("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && std::filesystem::exists(joinPath(*runtime, "systemd/private"), ec);
}

std::string ownExecutable() {
  std::vector<char> buf(4096);
  // readlink does not add a terminator and may truncate, so one byte is held back. On failure the
  // bare program name is used, which leaves it to PATH.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return "tovo-ai";
  return std::string(buf.data(), static_cast<size_t>(n));
}

} // namespace tovo::cli
