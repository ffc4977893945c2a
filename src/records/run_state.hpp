#pragma once

#include "core/json.hpp"
#include "records/project_folder.hpp"
#include "records/run_id.hpp"
#include "records/run_state_record.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovo::records {

// Writes `state` with a fresh `updatedAt` (temporary file + rename, so a crash leaves the old or
// the new record, never a mix) and returns it as written. The project folder must exist: a save
// creates `.fernwhisk/runs` inside it but never the folder itself ("Project folder not found").
RunState saveRunState(const std::string& cwd, RunState state);
// The same save by a run that pinned its project folder: a folder replaced since is refused too.
RunState saveRunState(const ProjectFolder& folder, RunState state);
// The saved record. Fails with "Tovo run state not found: <id>", the parse error, or
// "Tovo run state is not a JSON object: <path>".
RunState loadRunState(const std::string& cwd, const std::string& runId);
// Every readable run state of the project, newest first (`updatedAt`, else `createdAt`).
std::vector<RunState> listRunStates(const std::string& cwd);
// The newest run state whose status is "paused".
std::optional<RunState> latestPausedRun(const std::string& cwd);

} // namespace tovo::records
