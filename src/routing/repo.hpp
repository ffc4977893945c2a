#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovo::routing {

// Cheap signals of a project folder. Members print in this order.
struct RepoSummary {
  std::optional<std::string> cwd;
  bool isGitRepo = false;
  std::optional<std::string> gitHead;
  std::optional<std::string> baselineFingerprint;
  int dirtyFiles = 0;
  int trackedFiles = 0;
  std::vector<std::string> languages;
  std::vector<std::string> packageManagers;
  bool hasTests = false;
  bool hasCi = false;

  Json toJson() const;
  // Reads a stored summary; missing members take the empty summary's values.
  static RepoSummary fromJson(const Json& j);
};

constexpr int WALK_FILE_CAP = 2500;

// The summary used when no folder is given.
RepoSummary emptyRepoSummary();
// How an inspection may touch the folder it looks at.
enum class Inspection {
  // Adds ".fernwhisk/" to the repository's local exclude file (once; a failure to write it is
  // raised) and lets Git refresh its index.
  KeepTovoExcluded,
  // Writes nothing, and counts the folder as the other way would once the exclude file names
  // Tovo's folder.
  ReadOnly,
};

// Inspects a folder with git and a capped directory walk.
RepoSummary inspectRepo(const std::string& cwd, Inspection how = Inspection::KeepTovoExcluded);
// Makes sure the repository's local exclude file lists ".fernwhisk/". True when the folder is
// in a work tree and the file lists it (now or already).
bool ensureFernwhiskGitExcluded(const std::string& cwd);

} // namespace tovo::routing
