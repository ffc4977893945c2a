#pragma once

#include "core/json.hpp"
#include "routing/repo.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovo::workspace {

// Rules kept in the repository's own exclude file, never in a shared ignore file.
inline const std::vector<std::string> LOCAL_EXCLUDES = {
    ".fernwhisk/", "__pycache__/", "*.pyc",      ".DS_Store",   "node_modules/", ".venv/",
    "venv/",       "dist/",        "build/",     ".next/",      ".astro/",       ".wrangler/",
    "coverage/",   ".env",         ".env.local", ".env.*.local"};

// The committer of the baseline commit. Passed only through the commit's own `-c` settings.
inline constexpr const char* BASELINE_COMMITTER_NAME = "Tovo";
inline constexpr const char* BASELINE_COMMITTER_EMAIL = "tovo@localhost";
inline constexpr const char* BASELINE_MESSAGE = "Baseline before Tovo";
inline constexpr int PROJECT_SCHEMA_VERSION = 2;

// Result of initProject.
struct ProjectInit {
  std::string path; // the written .fernwhisk/project.json
  Json data;        // the project metadata as written
  routing::RepoSummary repo;
  std::string cwd; // the work tree root

  Json toJson() const;
};

// Result of prepareProject. Members print in this order; the optional ones only for a new
// repository.
struct PreparationResult {
  std::string action; // "existing" or "prepared"
  bool prepared = false;
  bool baselineCreated = false;
  std::optional<int> baselineFiles;
  std::string cwd;
  std::string path;
  Json data;
  routing::RepoSummary repo;
  std::optional<std::vector<std::string>> safetyExclusions;

  Json toJson() const;
};

// Makes a folder a Git project: an existing work tree is used at its root; any other folder
// becomes a new repository with a baseline commit of its current files. Fails with
// "Project directory not found: <path>" or with Git's message.
PreparationResult prepareProject(const std::string& cwd);
// Adds the local exclusions and writes the project metadata at the root of the enclosing work
// tree. Fails with "Tovo init requires a Git repository: <path>" outside one.
ProjectInit initProject(const std::string& cwd);
// The project metadata stored in <cwd>/.fernwhisk/project.json; nullopt when missing or unreadable.
std::optional<Json> readProject(const std::string& cwd);
// {test, build, lint, typecheck, profile}: each a command line or null.
Json detectProjectCommands(const std::string& cwd);
// Appends the missing LOCAL_EXCLUDES to <root>/.git/info/exclude; returns the rules added.
std::vector<std::string> ensureLocalGitExclusions(const std::string& root);

} // namespace tovo::workspace
