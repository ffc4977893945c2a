/*
 * Builds the continuation handoff for a paused or interrupted run: a Markdown file in the
 * project's data directory, plus a short prompt for resuming the job in ChatGPT. writeHandoff
 * resolves the project directory and asks Git for the branch and status. It takes the reason and
 * usage from the options or from the saved pause, then joins every section into one text written
 * atomically. The prompt, step label and capacity lines each come from their own function, so the
 * same wording appears in the file, in the returned record and from buildChatGptHandoffPrompt.
 * Nothing is cached: each call reads the state and inspects the repository again.
 */
#include "engine/handoff.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "engine/record_text.hpp"
#include "routing/git.hpp"
#include "routing/repo.hpp"

namespace tovo::engine {

namespace {

// When the text has no newline, find gives npos and substr keeps the whole text.
std::string firstLineOf(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Every carriage return is removed before the ends are trimmed, so a label or objective saved with
// CRLF line endings adds no stray \r to the Markdown.
std::string withoutCarriageReturns(std::string text) {
  return trim(replaceAll(std::move(text), "\r", ""));
}

// Returns null when nextIndex falls outside the steps, for example index 3 with 3 steps or a
// negative index, so callers print a fixed label instead of indexing out of range.
const Json* currentStep(const records::RunState& state) {
  const Json& steps = state.steps();
  const std::int64_t index = state.nextIndexOr0();
  if (index < 0 || index >= static_cast<std::int64_t>(steps.size())) return nullptr;
  return &steps[static_cast<size_t>(index)];
}

// Gives an empty list when the field is absent or is not an array, and it skips entries whose text
// is empty; callers print an empty list as a fixed "none" wording.
std::vector<std::string> completedStages(const records::RunState& state) {
  std::vector<std::string> names;
  if (!state.completedProductStages || !state.completedProductStages->is_array()) return names;
  for (const Json& name : *state.completedProductStages) {
    const std::string text = textOf(name);
    if (!text.empty()) names.push_back(text);
  }
  return names;
}

// An absent or empty cwd becomes ".", resolved against the process's current directory.
std::string projectDirOf(const records::RunState& state) {
  const std::string cwd = state.cwd.value_or("");
  return resolvePath(currentDir(), cwd.empty() ? "." : cwd);
}

// The six lines are joined with newlines and no trailing newline; only the stage line changes,
// depending on whether any stage is recorded.
std::string promptFor(const records::RunState& state, const std::string& projectDir,
                      const std::string& handoffFile) {
  const std::vector<std::string> stages = completedStages(state);
  const std::vector<std::string> lines = {
      "Continue the Tovo job in the project located at: " + projectDir,
      "Read the Tovo handoff first: " + handoffFile,
      "Current position: " + executionStepLabel(state, true) + ".",
      stages.empty() ? "No product stage is recorded as complete yet."
                     : "Completed product stages: " + join(stages, ", ") + ".",
      "Inspect the existing repository, current Git diff and the handoff before editing.",
      "Continue from the recorded position. Do not repeat completed work unless verification proves a repair "
      "is "
      "necessary.",
  };
  return join(lines, "\n");
}

// A fence longer than any backtick run inside, so file names or objectives holding ``` cannot
// end the block early.
std::string fencedText(const std::string& content) {
  // Finds the longest run of consecutive backticks. Example: content holding "````" has a longest
  // run of 4, so the fence is 5 backticks; content with no backticks still gets the minimum of 3.
  size_t longest = 0, run = 0;
  for (char c : content) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(std::max<size_t>(3, longest + 1), '`');
  return fence + "text\n" + content + "\n" + fence;
}

} // namespace

// Uses the same empty-to-"." resolution as projectDirOf but takes the directory string directly.
std::string handoffPath(const std::string& cwd) {
  return config::handoffPath(resolvePath(currentDir(), cwd.empty() ? "." : cwd));
}

// The label falls back from productStageName to name to a fixed text, and carriage returns are
// removed after the choice. Example: step {name:"Build", action:"edit"} with withAction gives
// "Build (edit)", and without it gives "Build".
std::string executionStepLabel(const records::RunState& state, bool withAction) {
  const Json* step = currentStep(state);
  if (!step) return "No execution step has started yet";
  std::string label = memberText(*step, "productStageName");
  if (label.empty()) label = memberText(*step, "name");
  if (label.empty()) label = "Current execution step";
  label = withoutCarriageReturns(label);
  const std::string action = memberText(*step, "action");
  if (withAction && !action.empty()) label += " (" + action + ")";
  return label;
}

// Without an explicit file, the path comes from the state's cwd through handoffPath, so the prompt
// names the same file writeHandoff writes.
std::string buildChatGptHandoffPrompt(const records::RunState& state,
                                      const std::optional<std::string>& handoffFile) {
  const std::string projectDir = projectDirOf(state);
  return promptFor(state, projectDir, handoffFile.value_or(handoffPath(projectDir)));
}

// Writes one line per usage window, then at most one credits line. A window whose remainingPercent
// is not a number says "remaining capacity unknown", and the reset time is added only when
// present.
std::vector<std::string> handoffCapacityLines(const Json& usage) {
  std::vector<std::string> lines;
  for (const Json& w : memberList(usage, "windows")) {
    std::string label = memberText(w, "label");
    if (label.empty()) label = "Usage window";
    const Json& remaining = memberOr(w, "remainingPercent");
    std::string line = "- " + label + ": " +
                       (remaining.is_number() ? wholeText(remaining.get<double>()) + "% remaining"
                                              : std::string("remaining capacity unknown"));
    const std::string resets = memberText(w, "resetsAt");
    if (!resets.empty()) line += " · resets " + resets;
    lines.push_back(line);
  }
  const Json& credits = memberOr(usage, "credits");
  // A credits line appears only when hasCredits or unlimited is true. "unlimited" takes precedence
  // over a balance, and an empty balance prints "available".
  if (boolOr(credits, "hasCredits", false) || boolOr(credits, "unlimited", false)) {
    const std::string balance = memberText(credits, "balance");
    lines.push_back("- Purchased credits: " + std::string(boolOr(credits, "unlimited", false) ? "unlimited"
                                                          : !balance.empty()                  ? balance
                                                                                              : "available"));
  }
  // A usage record with no windows and no usable credits still gives one line, so the capacity
  // section is never empty.
  if (lines.empty()) lines.push_back("- Provider usage details unavailable");
  return lines;
}

Json writeHandoff(const std::string& cwd, const records::RunState& state, const HandoffOptions& options) {
  const std::string projectDir = resolvePath(currentDir(), cwd.empty() ? "." : cwd);
  const routing::RepoSummary repo = routing::inspectRepo(projectDir);
  // Creates the workspace data directory first so the atomic write below has a directory to write
  // into.
  ensureDir(config::workspaceDataDir(projectDir));
  const std::string path = handoffPath(projectDir);

  // These defaults stay for a folder that is not a repository and that Git does not refuse.
  std::string branch = "not a Git repository";
  std::string status = "not available";
  // The dirty-file count says nothing once Git could not list the tree.
  bool treeKnown = true;
  if (repo.isGitRepo) {
    // An empty current-branch answer is shown as detached/unknown instead of a blank.
    branch = routing::gitText(projectDir, {"branch", "--show-current"});
    if (branch.empty()) branch = "detached/unknown";
    // An empty answer means clean only when Git succeeded: a corrupt index or a repository
    // Git refuses to read must not pass for a clean tree. Git's own message goes into the
    // handoff, not to the terminal.
    try {
      // gitStrict throws Error on failure, and the output is capped at GIT_OUTPUT_CAP.
      status = routing::gitStrict(projectDir, {"status", "--short"}, routing::GIT_OUTPUT_CAP);
      if (status.empty()) status = "clean";
    } catch (const Error& e) {
      // Only the first line of Git's message is kept, so a long error does not fill the handoff.
      status = "Git status failed: " + trim(firstLineOf(e.what()));
      treeKnown = false;
    }
  } else if (const auto refusal = routing::gitRefusal(projectDir)) {
    // A repository Git will not read (another user's, say) is still a repository: its reason
    // tells the reader what to fix.
    branch = "unknown";
    status = "Git status failed: " + *refusal;
    treeKnown = false;
  }

  // Reason precedence: the option, then the saved pause's reason text, then "manual_handoff"; a
  // pause without reason text also gives "manual_handoff".
  std::string reason = options.reason;
  if (reason.empty())
    reason = state.pause ? state.pause->reasonText().value_or("manual_handoff") : "manual_handoff";
  // Usage precedence: non-null option usage, then the saved pause usage, then null, which yields
  // the "unavailable" capacity line.
  const Json usage = !options.usage.is_null()            ? options.usage
                     : state.pause && state.pause->usage ? *state.pause->usage
                                                         : Json();
  const std::string prompt = promptFor(state, projectDir, path);
  const std::string generatedAt = nowIso();
  const std::string runId = state.runId.value_or("");
  const std::string provider = state.provider.value_or("");
  const std::string objective = withoutCarriageReturns(state.task.value_or(""));
  const std::vector<std::string> stages = completedStages(state);
  // A thread ID that is not a string counts as none available.
  const std::string threadId =
      state.threadId && state.threadId->is_string() ? state.threadId->get<std::string>() : "";
  const size_t stepCount = state.steps().size();
  // Without a run ID, the state path shows the "<run-id>" placeholder so the reader still sees
  // where state lives.
  const std::string statePath =
      config::runStatePath(projectDir, runId.empty() ? std::string("<run-id>") : runId);

  // The Git status text is fenced with fencedText, so status output containing backticks cannot
  // break the Markdown.
  std::vector<std::string> lines = {
      "# Tovo continuation handoff",
      "",
      "Generated: " + generatedAt,
      "Reason: " + reason,
      "Run ID: " + (runId.empty() ? std::string("unknown") : runId),
      "Provider: " + (provider.empty() ? std::string("unknown") : provider),
      "",
      "## Project location",
      "",
      projectDir,
      "",
      "The project files remain in the directory above. This handoff does not duplicate the repository.",
      "",
      "## Git checkpoint",
      "",
      "- Branch: " + branch,
      "- HEAD: " + repo.gitHead.value_or("unavailable"),
      "- Working tree: " + (treeKnown ? std::to_string(repo.dirtyFiles) + " changed/untracked file(s)"
                                      : std::string("unknown")),
      "",
      fencedText(status),
      "",
      "## Objective",
      "",
      objective.empty() ? std::string("Objective unavailable") : objective,
      "",
      "## Current position",
      "",
      "- Next execution step: " + executionStepLabel(state, true),
      "- Execution index: " + std::to_string(state.nextIndexOr0()) + " of " + std::to_string(stepCount),
      "- Completed product stages: " + (stages.empty() ? std::string("none recorded") : join(stages, ", ")),
      "- Preserved provider thread/session: " + (threadId.empty() ? std::string("none available") : threadId),
      "",
      "## Provider capacity at handoff",
      "",
  };
  // The capacity lines go between the current-position section and the ChatGPT section.
  for (const auto& line : handoffCapacityLines(usage))
    lines.push_back(line);
  for (const std::string& line : std::vector<std::string>{
           "",
           "## Continue in ChatGPT",
           "",
           "Paste the following into ChatGPT after giving it access to the project directory if your ChatGPT "
           "environment cannot already read local files:",
           "",
           fencedText(prompt),
           "",
           "## Tovo state",
           "",
           "- Run state: " + statePath,
           "- Ledger: " + config::ledgerPath(projectDir),
           "- Handoff: " + path,
           "",
           "Tovo metadata stays local under .fernwhisk and should remain excluded from Git.",
       })
    lines.push_back(line);
  // The file is replaced whole and ends with a newline; the record below is built only after the
  // write returns.
  writeFileAtomic(path, join(lines, "\n") + "\n");

  Json record = Json::object();
  record["path"] = path;
  record["projectPath"] = projectDir;
  record["prompt"] = prompt;
  record["reason"] = reason;
  record["generatedAt"] = generatedAt;
  // currentStage omits the action, unlike the label inside the prompt.
  record["currentStage"] = executionStepLabel(state, false);
  record["nextIndex"] = state.nextIndexOr0();
  // Existence is checked after the write, so the record shows whether the file is actually there.
  record["exists"] = fileExists(path);
  return record;
}

} // namespace tovo::engine
