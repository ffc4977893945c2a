#pragma once

#include "agents/answers.hpp"
#include "core/json.hpp"

#include <optional>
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
// Every part of the command (split at ; && || | & and line breaks) does nothing (true, :, sleep,
// set, cd ...) or prints fixed text (echo, printf, a text filter reading only fixed text, an
// interpreter one-liner that prints only literals), whatever its redirections; a substitution,
// an eval, a shell's -c or here-document script counts for what it runs. A proof marker such a
// command printed proves nothing ran. A command nested too deep to read counts as marker-only.
bool isMarkerOnlyCommand(std::string_view command);
// The interpreters whose one-liners the marker-only rule reads.
enum class ScriptLanguage { Python, JavaScript, Perl, Ruby, Awk };
// Whether the code can do nothing but print literal text: only printing names, literals and
// punctuation that cannot reach anything else (for awk, a single BEGIN block).
bool codePrintsOnlyLiterals(std::string_view code, ScriptLanguage language);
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
