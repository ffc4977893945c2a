#pragma once

#include "agents/answers.hpp"
#include "core/json.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tovo::engine {

// Risk levels in rank order ("none" 0 ... "high" 3).
inline const std::vector<std::string> RISK_LEVELS = {"none", "low", "medium", "high"};
// Rank of a level, -1 for anything else.
int riskRank(std::string_view level);

// Residual risks as {severity, description, mitigation}; anything but a list gives [].
Json normalizeResidualRisks(const Json& risks);
// The highest severity of the (raw or normalised) risks, "none" for none.
std::string highestResidualRisk(const Json& risks);
// Same as highestResidualRisk; the name the printed summaries use.
std::string riskLabel(const Json& risks);
// The highest severity among a completed answer's risks, "none" for none.
std::string riskLabel(const agents::StageAnswer& answer);

// Adversarial checks as {id, description, command, outcome, observation, coverage,
// evidenceMarker}; anything but a list gives [].
Json normalizeAdversarialChecks(const Json& checks);
// Lower case, trimmed, white-space runs replaced by "-", "general" when empty.
std::string normalizeCoverageTag(const Json& tag);

// Trimmed, every white-space run replaced by one space.
std::string normalizeCommandText(std::string_view command);
// Both non-empty after normalising, and equal or one containing the other (case-sensitive).
bool commandsMatch(std::string_view claimed, std::string_view executed);
// After shell wrappers (sh/bash/dash/zsh ... -c) are peeled, every part of the command (split at
// ; && || | & and line breaks) is a no-op (true, :, false) or prints fixed text (echo or printf in
// any spelling or path, cat of a here-string or here-document), whatever its redirections: a
// proof marker it printed proves nothing ran.
bool isMarkerOnlyCommand(std::string_view command);
bool isTestLikeCommand(std::string_view command);
// Profiling, benchmark, lint, type-check and build commands.
bool isDiagnosticCommand(std::string_view command);
// Exit code (null reads as 0) not 0, or status "failed".
bool isFailedExecution(const Json& execution);
bool executionCarriesMarker(const Json& execution, const std::string& marker);

bool hasFailedTestExecution(const Json& commandExecutions);

// "counterexample", "repair_failure", "semantic_uncertainty", "command_invocation" or
// "evidence_collection". `evidence` is an evidence audit or null; of `options` only
// `verificationPhase` is read.
std::string classifyVerificationRetryCause(const Json& result, const Json& evidence,
                                           const Json& options = Json::object());

// Matches the stage output's claims against the command executions the provider observed.
// Options: `requireExecutedEvidence` (default true), `requiredCoverageTags`.
Json auditVerificationEvidence(const Json& result, const Json& commandExecutions,
                               const Json& options = Json::object());

// The verdict on one verification turn. Options: `requireExecutedEvidence`,
// `allowNonCommandEvidence`, `requireAdversarialChecks`, `repositoryChangedDuringTurn`,
// `verificationPhase`, `requiredCoverageTags`.
Json assessVerification(const Json& result, const Json& commandExecutions,
                        const Json& options = Json::object());

} // namespace tovo::engine
