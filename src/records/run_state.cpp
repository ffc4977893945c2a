/*
 * Saves, loads and lists the JSON run states in the project's runs folder, one `<run-id>.json` per
 * run. A save checks that the ID is a plain name and creates runs/ only inside an existing or
 * pinned project folder. It then stamps updatedAt and writes the file atomically. Loading one
 * state fails on a missing, unreadable or non-object file, while listing skips such files and
 * orders the rest newest first.
 */
#include "records/run_state.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/dir_reader.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

#include <algorithm>

namespace tovo::records {

namespace {

// ISO times of the same form compare as text in time order. A state with no time gets "" and ends
// up last in the descending sort.
std::string sortKey(const RunState& state) {
  return state.latestTime().value_or("");
}

std::vector<std::string> stateFileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& name : listDirectoryNames(dir)) {
    // Only `<run-id>.json`: event journals (`.events.jsonl`) and hidden temporary files of an
    // interrupted save are not run states.
    if (endsWith(name, ".json") && !startsWith(name, ".")) names.push_back(std::move(name));
  }
  // Sorting the names gives states with equal times a fixed order, which the stable sort below
  // keeps.
  std::sort(names.begin(), names.end());
  return names;
}

std::string savedRunId(const RunState& state) {
  if (!state.runId || state.runId->empty()) throw Error("run state requires runId");
  // The ID becomes a file name; one that could point outside runs/ is never written.
  if (!isPlainRunId(*state.runId)) throw Error("Tovo run ID is not a plain name: " + *state.runId);
  return *state.runId;
}

RunState writeRunState(const std::string& cwd, const std::string& runId, RunState state) {
  // The stamp is set on the copy that is returned, so the caller holds the same updatedAt that was
  // saved.
  state.updatedAt = nowIso();
  writeFileAtomic(config::runStatePath(cwd, runId), dumpFile(state.toJson()));
  return state;
}

} // namespace

RunState saveRunState(const std::string& cwd, RunState state) {
  const std::string runId = savedRunId(state);
  // This overload checks only that cwd is a folder; the ProjectFolder one also checks that it is
  // the pinned folder.
  ensureDirBelow(cwd, config::runsDir(cwd));
  return writeRunState(cwd, runId, std::move(state));
}

RunState saveRunState(const ProjectFolder& folder, RunState state) {
  const std::string runId = savedRunId(state);
  folder.ensureDirInside(config::runsDir(folder.path()));
  return writeRunState(folder.path(), runId, std::move(state));
}

RunState loadRunState(const std::string& cwd, const std::string& runId) {
  requirePlainRunId(runId);
  const std::string path = config::runStatePath(cwd, runId);
  const auto text = readFile(path);
  if (!text) {
    if (!fileExists(path)) throw Error("Tovo run state not found: " + runId);
    throw Error("Could not read " + path);
  }
  const Json parsed = parseJsonOrThrow(*text);
  // Any other JSON would read as a record without a single member, and the run's status as "".
  if (!parsed.is_object()) throw Error("Tovo run state is not a JSON object: " + path);
  return RunState::fromJson(parsed);
}

std::vector<RunState> listRunStates(const std::string& cwd) {
  const std::string dir = config::runsDir(cwd);
  std::vector<RunState> states;
  for (const auto& name : stateFileNames(dir)) {
    const auto text = readFile(joinPath(dir, name));
    // An unreadable or malformed file is passed over, so one bad state does not hide the others.
    if (!text) continue;
    auto parsed = parseJsonText(*text);
    if (!parsed || !parsed->is_object()) continue;
    states.push_back(RunState::fromJson(*parsed));
  }
  std::stable_sort(states.begin(), states.end(),
                   [](const RunState& a, const RunState& b) { return sortKey(a) > sortKey(b); });
  return states;
}

std::optional<RunState> latestPausedRun(const std::string& cwd) {
  for (auto& state : listRunStates(cwd)) {
    // The list is newest first, so the first paused state is the latest one.
    if (state.status == RunStatus::Paused) return std::move(state);
  }
  return std::nullopt;
}

} // namespace tovo::records
