#pragma once

#include "core/json.hpp"
#include "records/run_state_record.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tovo::engine {

// Absolute `<cwd>/.fernwhisk/HANDOFF.md`.
std::string handoffPath(const std::string& cwd);

// The label of the step at the state's `nextIndex` ("No execution step has started yet" when
// there is none); with `withAction` its action follows as " (edit)".
std::string executionStepLabel(const records::RunState& state, bool withAction);

// The six-line prompt for continuing the job in ChatGPT. `handoffFile` defaults to the handoff
// path of the state's `cwd`.
std::string buildChatGptHandoffPrompt(const records::RunState& state,
                                      const std::optional<std::string>& handoffFile = {});

// "- 5-hour: 3% remaining · resets ..." lines of a usage record.
std::vector<std::string> handoffCapacityLines(const Json& usage);

struct HandoffOptions {
  std::string reason;   // the pause reason, "interrupted_run" or "manual_handoff"; empty: the state's
  Json usage = nullptr; // null: the state's pause usage
};

// Writes HANDOFF.md (replaced whole) for a run state and gives the handoff record {path,
// projectPath, prompt, reason, generatedAt, currentStage, nextIndex, exists}.
Json writeHandoff(const std::string& cwd, const records::RunState& state, const HandoffOptions& options = {});

} // namespace tovo::engine
