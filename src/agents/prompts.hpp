#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo {
class Regex;
}

namespace tovo::routing {
struct RepoSummary;
}

namespace tovo::agents {

struct ScoutPromptOptions {
  // The explicit stage plan's headings; empty when the user defined no stages.
  std::vector<std::string> explicitStages;
  bool objectiveMode = false;
  std::optional<std::string> objectiveKind; // accepted, not used in the text
};

struct StagePromptContext {
  // Verification phase: "initial", "diagnostic", "reverify", "evidence_retry" or "retry".
  std::string phase;
  // The quality reason carried from the previous verification turn.
  std::string reason;
  std::string sharedContext;
  bool objectiveMode = false;
  std::optional<std::string> objectiveKind; // accepted, not used in the text
  std::optional<std::string> workspaceKind; // accepted, not used in the text
};

// The coverage tag a concurrency-sensitive verification must report.
inline constexpr std::string_view SAME_KEY_COVERAGE = "same-key-no-version-change";
inline constexpr std::string_view RETURN_ONLY_JSON = "Return ONLY JSON matching the supplied schema.";

// Case-insensitive plain-substring patterns over a step's local text (no word boundaries, so
// "statement" matches state and "author" matches auth). Shared with the verification turns.
const Regex& concurrencyPattern();
const Regex& securityPattern();
// The text those patterns are matched against: the step's sourceText, a space, its goal.
std::string verificationLocalText(const Json& stage);
// Whether the step's local text calls for SAME_KEY_COVERAGE (applies to verify steps outside the
// diagnostic phase; the caller checks those).
bool requiresSameKeyCoverage(const Json& stage);

// `repo` is the repository summary as JSON (its own member order is kept).
std::string scoutPrompt(const std::string& task, const Json& repo, const ScoutPromptOptions& options = {});
std::string scoutPrompt(const std::string& task, const routing::RepoSummary& repo,
                        const ScoutPromptOptions& options = {});

// `stage` is an execution step; `index` counts from 0 among `total` steps.
std::string stagePrompt(const std::string& task, const Json& stage, int index, int total,
                        const StagePromptContext& context = {});

// The verification-protocol section of a verify step; empty for other actions.
std::string verificationProtocol(const Json& stage, const StagePromptContext& context = {});

} // namespace tovo::agents
