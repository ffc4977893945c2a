#pragma once

#include "core/json.hpp"
#include "routing/repo.hpp"
#include "workspace/project.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovo::workspace {

inline constexpr int OBJECTIVE_SCHEMA_VERSION = 1;
inline constexpr size_t OBJECTIVE_TEXT_LIMIT = 4000; // characters kept in objective.json
inline constexpr size_t SLUG_MAX_WORDS = 7;
inline constexpr size_t SLUG_MAX_LENGTH = 58;

struct ObjectiveClassification {
  std::string kind;              // software, reasoning, research, analysis, general
  std::string workspaceStrategy; // greenfield (software) or managed-scratch
  std::string label;
  std::vector<std::string> externalActions;

  Json toJson() const;
};

struct ObjectiveOptions {
  std::optional<std::string> cwd;  // a chosen folder; none: a managed workspace is created
  std::optional<std::string> home; // default: the user's home directory
};

struct ObjectiveContext {
  ObjectiveClassification classification;
  std::string label; // "Existing project" for a chosen folder, else the classification's
  std::string cwd;
  std::string workspaceKind; // existing, greenfield or managed-scratch
  bool managed = false;
  bool created = false;
  PreparationResult prepared;
  std::string objectivePath;
  std::string displayName;

  // The classification's members (label replaced) followed by the context's own.
  Json toJson() const;
};

struct ObjectivePreview {
  ObjectiveClassification classification;
  routing::RepoSummary repo;
  std::string contextKind;               // existing, or the workspace strategy
  std::optional<std::string> contextCwd; // the folder's absolute path; null without one

  Json toJson() const;
};

// Never fails.
ObjectiveClassification classifyObjective(const std::string& task);
// A folder name made of the objective's first meaningful words; "objective" when none.
std::string objectiveSlug(const std::string& task);
// Settles where the work happens: prepares the chosen folder, or creates and prepares a managed
// workspace under <home>/Tovo Projects or <home>/.tovo/objectives; writes .fernwhisk/objective.json.
ObjectiveContext prepareObjectiveContext(const std::string& task, const ObjectiveOptions& options = {});
// Classifies without creating anything.
ObjectivePreview previewObjective(const std::string& task,
                                  const std::optional<std::string>& cwd = std::nullopt);
// The objective text as stored: white space runs made one blank, trimmed, at most 4000 characters.
std::string normalizeObjectiveText(const std::string& task);

} // namespace tovo::workspace
