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
  std::sort(names.begin(), names.end());
  return names;
}

} // namespace

RunState saveRunState(const std::string& cwd, RunState state) {
  if (!state.runId || state.runId->empty()) throw Error("run state requires runId");
  const std::string runId = *state.runId;
  // The ID becomes a file name; one that could point outside runs/ is never written.
  if (!isPlainRunId(runId)) throw Error("Tovo run ID is not a plain name: " + runId);
  ensureDir(config::runsDir(cwd));
  state.updatedAt = nowIso();
  writeFileAtomic(config::runStatePath(cwd, runId), dumpFile(state.toJson()));
  return state;
}

RunState loadRunState(const std::string& cwd, const std::string& runId) {
  requirePlainRunId(runId);
  const std::string path = config::runStatePath(cwd, runId);
  const auto text = readFile(path);
  if (!text) {
    if (!fileExists(path)) throw Error("Tovo run state not found: " + runId);
    throw Error("Could not read " + path);
  }
  return RunState::fromJson(parseJsonOrThrow(*text));
}

std::vector<RunState> listRunStates(const std::string& cwd) {
  const std::string dir = config::runsDir(cwd);
  std::vector<RunState> states;
  for (const auto& name : stateFileNames(dir)) {
    const auto text = readFile(joinPath(dir, name));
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
    if (state.status == RunStatus::Paused) return std::move(state);
  }
  return std::nullopt;
}

} // namespace tovo::records
