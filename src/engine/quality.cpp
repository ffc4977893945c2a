/*
 * Normalizes model-reported residual risks and adversarial checks into fixed record shapes and
 * ranks risk severities. It classifies commands as test-like or diagnostic by matching
 * case-insensitive patterns against whitespace-collapsed text, and judges whether a recorded
 * execution failed or carries a proof marker. These pieces combine in
 * classifyVerificationRetryCause, which normalizes the checks, takes the highest risk and reads
 * the failure kind to name why verification should retry.
 */
#include "engine/quality.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"
#include "engine/record_text.hpp"

#include <cmath>
#include <cstdlib>

namespace tovo::engine {

namespace {

// Compiled once on first use and shared by the coverage-tag and command-text normalizers.
const Regex& whitespaceRun() {
  static const Regex re("\\s+");
  return re;
}

// Reads an exit code: null (or absent) is 0, a number as it is, a decimal text as its number;
// anything else is not a number and never equals 0.
double exitCodeOf(const Json& execution) {
  const Json& code = memberOr(execution, "exitCode");
  if (code.is_null()) return 0;
  if (code.is_number()) return code.get<double>();
  if (code.is_string()) {
    const std::string text = trim(code.get<std::string>());
    if (text.empty()) return 0;
    char* end = nullptr;
    // A code string such as "3x" stops strtod at the 'x', so it is rejected and ends as NaN. Since
    // NaN != 0, isFailedExecution counts it as failed.
    const double value = std::strtod(text.c_str(), &end);
    if (end && *end == '\0') return value;
  }
  return std::nan("");
}

bool matchesAny(const std::vector<Regex>& patterns, std::string_view text) {
  for (const auto& re : patterns)
    if (re.test(text)) return true;
  return false;
}

} // namespace

// The rank is the index in RISK_LEVELS, so any level outside the list ranks -1, below every listed
// one.
int riskRank(std::string_view level) {
  for (size_t i = 0; i < RISK_LEVELS.size(); ++i)
    if (RISK_LEVELS[i] == level) return static_cast<int>(i);
  return -1;
}

// Position is 1-based and counts every item, strings included. A third object with no description
// becomes "Residual risk 3"; a bare string becomes a low risk with an empty mitigation.
Json normalizeResidualRisks(const Json& risks) {
  Json out = Json::array();
  if (!risks.is_array()) return out;
  size_t position = 0;
  for (const Json& item : risks) {
    ++position;
    Json risk = Json::object();
    if (item.is_string()) {
      risk["severity"] = "low";
      risk["description"] = item;
      risk["mitigation"] = "";
    } else {
      std::string severity = toLower(memberText(item, "severity"));
      if (riskRank(severity) < 0) severity = "low";
      std::string description = memberText(item, "description");
      if (description.empty()) description = "Residual risk " + std::to_string(position);
      risk["severity"] = severity;
      risk["description"] = description;
      risk["mitigation"] = memberText(item, "mitigation");
    }
    out.push_back(std::move(risk));
  }
  return out;
}

// The comparison is strict, so among equal severities the first one stays. An empty or non-array
// input returns "none".
std::string highestResidualRisk(const Json& risks) {
  std::string highest = "none";
  for (const Json& risk : normalizeResidualRisks(risks)) {
    const std::string severity = risk["severity"].get<std::string>();
    if (riskRank(severity) > riskRank(highest)) highest = severity;
  }
  return highest;
}

std::string riskLabel(const Json& risks) {
  return highestResidualRisk(risks);
}

std::string riskLabel(const agents::StageAnswer& answer) {
  std::string highest = "none";
  // A missing risk list gives "none", the same as an empty one.
  if (!answer.residualRisks) return highest;
  for (const agents::ResidualRisk& risk : *answer.residualRisks) {
    // A severity outside the three counts as low, as in the record form.
    const std::string severity(agents::toString(risk.severity.value_or(agents::RiskSeverity::Low)));
    if (riskRank(severity) > riskRank(highest)) highest = severity;
  }
  return highest;
}

// Example: "  Edge  Cases " becomes "edge-cases". Null, empty or all-whitespace text becomes
// "general".
std::string normalizeCoverageTag(const Json& tag) {
  std::string text = textOf(tag);
  if (text.empty()) text = "general";
  text = whitespaceRun().replace(toLower(trim(text)), "-");
  return text.empty() ? "general" : text;
}

// Every item becomes an object with the same seven fields. Missing ids and descriptions are
// numbered by 1-based position, and any outcome other than passed or failed becomes unknown.
Json normalizeAdversarialChecks(const Json& checks) {
  Json out = Json::array();
  if (!checks.is_array()) return out;
  size_t position = 0;
  for (const Json& item : checks) {
    ++position;
    const std::string n = std::to_string(position);
    Json check = Json::object();
    if (item.is_string()) {
      check["id"] = "check-" + n;
      check["description"] = item;
      check["command"] = "";
      check["outcome"] = "unknown";
      check["observation"] = "";
      check["coverage"] = "general";
      check["evidenceMarker"] = "";
    } else {
      std::string id = memberText(item, "id");
      std::string description = memberText(item, "description");
      std::string outcome = toLower(memberText(item, "outcome"));
      check["id"] = id.empty() ? "check-" + n : id;
      check["description"] = description.empty() ? "Adversarial check " + n : description;
      check["command"] = memberText(item, "command");
      check["outcome"] = outcome == "passed" || outcome == "failed" ? outcome : "unknown";
      check["observation"] = memberText(item, "observation");
      check["coverage"] = normalizeCoverageTag(memberOr(item, "coverage"));
      check["evidenceMarker"] = trim(memberText(item, "evidenceMarker"));
    }
    out.push_back(std::move(check));
  }
  return out;
}

std::string normalizeCommandText(std::string_view command) {
  return whitespaceRun().replace(trim(command), " ");
}

// Containment counts in either direction, so "pytest" matches "pytest -q tests". Empty text on
// either side never matches.
bool commandsMatch(std::string_view claimed, std::string_view executed) {
  const std::string a = normalizeCommandText(claimed);
  const std::string b = normalizeCommandText(executed);
  if (a.empty() || b.empty()) return false;
  return a == b || contains(a, b) || contains(b, a);
}

bool isTestLikeCommand(std::string_view command) {
  static const std::vector<Regex> patterns = [] {
    std::vector<Regex> v;
    for (const char* p :
         {R"(\b(npm|pnpm|yarn|bun)\s+(run\s+)?test(?:\b|[:\-]))", R"(\bnode\s+--test\b)",
          R"(\b(pytest|py\.test)\b)", R"(\bpython(?:3(?:\.\d+)?)?\s+-m\s+(?:pytest|unittest)\b)",
          R"(\b(?:tox|nox)\b)", R"(\bmake\s+(?:test|check)(?:\b|[:\-]))", R"(\bgo\s+test\b)",
          R"(\bcargo\s+test\b)", R"(\bdotnet\s+test\b)", R"(\b(npx\s+)?(jest|vitest|mocha|ava|tap|rspec)\b)",
          R"(\b(mvn|mvnw)\b[^;&|]*\btest\b)", R"(\b(gradle|gradlew)\b[^;&|]*\btest\b)"})
      v.emplace_back(p, "i");
    return v;
  }();
  // Example: "npm   run test:unit" collapses to "npm run test:unit", which matches the
  // package-manager pattern through its ':' alternative.
  const std::string text = toLower(normalizeCommandText(command));
  return !text.empty() && matchesAny(patterns, text);
}

// "time" matches as a whole word anywhere, so "time make" counts as diagnostic.
bool isDiagnosticCommand(std::string_view command) {
  static const std::vector<Regex> patterns = [] {
    std::vector<Regex> v;
    for (
        const char* p :
        {R"(\b(npm|pnpm|yarn|bun)\s+(?:run\s+)?(?:profile|profiler|bench|benchmark|perf|performance|measure|analy[sz]e|lint|check|typecheck|build)(?:\b|[:\-]))",
         R"(\bnode\b[^;&|]*(?:profile|profiler|bench|benchmark|perf|performance|measure)[^;&|]*\.(?:m?js|cjs)\b)",
         R"(\b(?:hyperfine|time)\b)"})
      v.emplace_back(p, "i");
    return v;
  }();
  const std::string text = toLower(normalizeCommandText(command));
  return !text.empty() && matchesAny(patterns, text);
}

// An unreadable exit code counts as failed, as does a status of "failed" in any case or padding.
bool isFailedExecution(const Json& execution) {
  return exitCodeOf(execution) != 0 || toLower(trim(memberText(execution, "status"))) == "failed";
}

bool executionCarriesMarker(const Json& execution, const std::string& marker) {
  // Without this check an empty marker would be found in any output.
  if (marker.empty()) return false;
  for (const Json& m : memberList(execution, "evidenceMarkers"))
    if (m.is_string() && m.get_ref<const std::string&>() == marker) return true;
  return contains(memberText(execution, "output"), marker);
}

// Only an execution that both failed and looks like a test run counts. A non-array input gives
// false.
bool hasFailedTestExecution(const Json& commandExecutions) {
  if (!commandExecutions.is_array()) return false;
  for (const Json& e : commandExecutions)
    if (isFailedExecution(e) && isTestLikeCommand(memberText(e, "command"))) return true;
  return false;
}

// The order of checks sets priority: counterexamples, then applied repairs, then medium-or-higher
// risk or a reasoning failure. After that come failed executions or permission/environment
// trouble, then test failures split by phase, and evidence_collection last.
std::string classifyVerificationRetryCause(const Json& result, const Json& evidence, const Json& options) {
  const std::string phase = stringOr(options, "verificationPhase", "initial");
  const std::string failureKind =
      isSet(result, "failureKind") ? toLower(memberText(result, "failureKind")) : "none";
  bool failedCheck = false;
  for (const Json& check : normalizeAdversarialChecks(memberOr(result, "adversarialChecks")))
    if (check["outcome"] == "failed") failedCheck = true;
  if (!memberList(result, "counterexamplesFound").empty() || failedCheck) return "counterexample";
  if (!memberList(result, "repairsApplied").empty()) return "repair_failure";
  const int risk = riskRank(highestResidualRisk(memberOr(result, "residualRisks")));
  if (risk >= riskRank("medium") || failureKind == "reasoning") return "semantic_uncertainty";
  if (numberOr(evidence, "failedExecutions", 0) > 0) return "command_invocation";
  if (failureKind == "permissions" || failureKind == "environment") return "command_invocation";
  // Example: failureKind "tests" with no checks and low risk gives semantic_uncertainty in the
  // initial phase, but command_invocation in the diagnostic phase.
  if (failureKind == "tests")
    return phase == "diagnostic" || phase == "evidence_retry" ? "command_invocation" : "semantic_uncertainty";
  return "evidence_collection";
}

} // namespace tovo::engine
