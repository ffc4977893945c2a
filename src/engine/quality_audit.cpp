/*
 * Audits a verification turn's claims against the command executions the provider observed, then
 * turns that audit into an accept-or-retry verdict. auditVerificationEvidence counts successful
 * test-like and diagnostic commands and matches reported tests by command text. Through bindChecks
 * it also binds each adversarial check to its own execution by proof marker. assessVerification
 * runs that audit first, then applies its gates in a fixed order, so the first gate that fails
 * decides the rejection's reason, failureKind and retryCause. Every rejection is built by
 * rejection(), which sets accepted to false and retry to true.
 */
#include "engine/quality.hpp"

#include "core/text.hpp"
#include "engine/record_text.hpp"

#include <algorithm>

namespace tovo::engine {

namespace {

// Appends the value unless an equal string is already present, keeping first-seen order; every
// element is read as a string, so only string lists may be passed.
void addOnce(Json& list, const std::string& value) {
  for (const Json& v : list)
    if (v.get_ref<const std::string&>() == value) return;
  list.push_back(value);
}

// Unlike addOnce, this skips non-string elements instead of reading them as strings.
bool listHas(const Json& list, const std::string& value) {
  for (const Json& v : list)
    if (v.is_string() && v.get_ref<const std::string&>() == value) return true;
  return false;
}

// Renders each element with textOf and joins them with ", ", e.g. ["a","b"] gives "a, b";
// rejection reasons use it to name ids and tags.
std::string joinList(const Json& list) {
  std::vector<std::string> parts;
  for (const Json& v : list)
    parts.push_back(textOf(v));
  return join(parts, ", ");
}

struct Binding {
  // Ids of checks that bound to no execution; an entry is pushed per check, so a repeated id
  // appears once per unmatched check.
  Json unmatched = Json::array();
  // Unmatched checks for which an execution exists with the right outcome and the claimed command
  // text, but without the check's non-empty marker.
  Json missingMarkers = Json::array();
  // Bound checks whose bound execution's command text does not match the claimed command; the
  // marker alone bound them.
  Json mismatches = Json::array();
  // Unmatched checks for which at least one marker-carrying execution was skipped as marker-only.
  Json rejectedMarkerOnly = Json::array();
  // Coverage tags of bound checks only; required coverage can be met only through these.
  Json matchedTags = Json::array();
  // Never exceeds the number of executions, since each execution backs at most one check.
  int bound = 0;
  int textMatches = 0;
};

// Each check binds to at most one execution and each execution backs at most one check. The
// proof marker binds, not the command text: providers wrap and re-quote what the agent ran.
Binding bindChecks(const Json& checks, const Json& executions) {
  Binding b;
  // Binding is greedy in check order, so an earlier check can take the only execution a later one
  // could use, e.g. two checks sharing one marker and one execution leave the second unmatched.
  std::vector<bool> used(executions.size(), false);
  for (const Json& check : checks) {
    const std::string id = check["id"].get<std::string>();
    const std::string marker = check["evidenceMarker"].get<std::string>();
    const std::string claimed = check["command"].get<std::string>();
    // A check with outcome "failed" binds only to a failed execution; any other outcome binds only
    // to a non-failed one.
    const bool wantFailed = check["outcome"] == "failed";
    std::vector<size_t> candidates;
    bool sawMarkerOnly = false;
    for (size_t i = 0; i < executions.size(); ++i) {
      const Json& e = executions[i];
      if (used[i] || isFailedExecution(e) != wantFailed || !executionCarriesMarker(e, marker)) continue;
      // Marker-carrying executions whose command can only print the marker are skipped but
      // remembered, so the check can be reported as marker-only rather than just unmatched.
      if (isMarkerOnlyCommand(memberText(e, "command"))) {
        sawMarkerOnly = true;
        continue;
      }
      candidates.push_back(i);
    }
    if (!candidates.empty()) {
      // The first candidate whose command text also matches the claim wins; otherwise the earliest
      // candidate is taken.
      size_t chosen = candidates.front();
      for (size_t i : candidates) {
        if (commandsMatch(claimed, memberText(executions[i], "command"))) {
          chosen = i;
          break;
        }
      }
      used[chosen] = true;
      ++b.bound;
      // Whether or not the text matches, the check stays bound and its coverage tag counts; only
      // the match or mismatch tally differs.
      if (commandsMatch(claimed, memberText(executions[chosen], "command")))
        ++b.textMatches;
      else
        addOnce(b.mismatches, id);
      addOnce(b.matchedTags, check["coverage"].get<std::string>());
      continue;
    }
    b.unmatched.push_back(id);
    // Only the checks whose marker came from nothing but an echo are named as marker-only.
    if (sawMarkerOnly) addOnce(b.rejectedMarkerOnly, id);
    // Diagnosis only, nothing is bound: the first unused execution with the right outcome and
    // matching command text shows whether the marker was missing.
    for (size_t i = 0; i < executions.size(); ++i) {
      const Json& e = executions[i];
      if (used[i] || isFailedExecution(e) != wantFailed || !commandsMatch(claimed, memberText(e, "command")))
        continue;
      // An empty marker records no missing-marker entry, and the loop stops at the first text
      // match either way.
      if (!marker.empty() && !executionCarriesMarker(e, marker)) addOnce(b.missingMarkers, id);
      break;
    }
  }
  return b;
}

// Picks the strongest evidence kind in priority order: a matched reported test, then any observed
// test command, then, only when diagnostic is true, an observed diagnostic command.
std::string evidenceMode(int matchedTests, int observedTests, int observedDiagnostics, bool diagnostic) {
  if (matchedTests > 0) return "reported-command-match";
  if (observedTests > 0) return "observed-test-command";
  if (diagnostic && observedDiagnostics > 0) return "observed-diagnostic-command";
  return "none";
}

Json rejection(const std::string& failureKind, const std::string& retryCause, const std::string& reason,
               const std::string& highestRisk, const Json& risks, const Json& evidence,
               const char* flag = nullptr) {
  Json out = Json::object();
  out["accepted"] = false;
  // requiresReverify is inserted right after accepted, and any other flag after residualRisks;
  // both set the member to true and differ only in where it is inserted.
  if (flag && std::string_view(flag) == "requiresReverify") out["requiresReverify"] = true;
  out["retry"] = true;
  out["failureKind"] = failureKind;
  out["retryCause"] = retryCause;
  out["reason"] = reason;
  out["highestRisk"] = highestRisk;
  out["residualRisks"] = risks;
  if (flag && std::string_view(flag) != "requiresReverify") out[flag] = true;
  out["evidence"] = evidence;
  return out;
}

} // namespace

Json auditVerificationEvidence(const Json& result, const Json& commandExecutions, const Json& options) {
  // A non-list value counts as no executions, so every execution count below becomes 0.
  const Json executions = commandExecutions.is_array() ? commandExecutions : Json::array();
  const Json checks = normalizeAdversarialChecks(memberOr(result, "adversarialChecks"));

  int successful = 0;
  Json testLines = Json::array();
  Json diagnosticLines = Json::array();
  for (const Json& e : executions) {
    // Failed executions count only toward failedExecutions; a successful command can be added to
    // both the test and diagnostic lists.
    if (isFailedExecution(e)) continue;
    ++successful;
    const std::string command = memberText(e, "command");
    if (isTestLikeCommand(command)) testLines.push_back(command);
    if (isDiagnosticCommand(command)) diagnosticLines.push_back(command);
  }

  int reportedTests = 0;
  int matchedTests = 0;
  Json unmatchedTests = Json::array();
  for (const Json& t : memberList(result, "tests")) {
    ++reportedTests;
    const std::string test = textOf(t);
    // A reported test matches if any successful execution's command matches its text; unlike
    // adversarial checks, one execution can satisfy several reported tests.
    const bool matched = std::any_of(executions.begin(), executions.end(), [&](const Json& e) {
      return !isFailedExecution(e) && commandsMatch(test, memberText(e, "command"));
    });
    if (matched)
      ++matchedTests;
    else
      unmatchedTests.push_back(test);
  }

  Json duplicates = Json::array();
  std::vector<std::string> seen;
  for (const Json& check : checks) {
    const std::string id = check["id"].get<std::string>();
    // Each repeated id is listed once however often it repeats, e.g. ids a, b, a, a give [a].
    if (std::find(seen.begin(), seen.end(), id) != seen.end())
      addOnce(duplicates, id);
    else
      seen.push_back(id);
  }

  Json required = Json::array();
  // Required tags are normalised and deduplicated, e.g. " Edge Cases " and "edge  cases" both
  // become "edge-cases".
  for (const Json& tag : memberList(options, "requiredCoverageTags"))
    addOnce(required, normalizeCoverageTag(tag));

  const Binding b = bindChecks(checks, executions);
  Json missingCoverage = Json::array();
  // A required tag is missing unless some bound check carried it; tags of unmatched checks never
  // count.
  for (const Json& tag : required)
    if (!listHas(b.matchedTags, tag.get<std::string>())) missingCoverage.push_back(tag);

  const int observedTests = static_cast<int>(testLines.size());
  const int observedDiagnostics = static_cast<int>(diagnosticLines.size());
  // Reported but unmatched tests do not count; only a matched reported test or an observed
  // successful test-like command satisfies this.
  const bool testSatisfied = matchedTests > 0 || observedTests > 0;

  Json audit = Json::object();
  // Stored with its default of true so assessVerification can read the effective setting back from
  // the audit.
  audit["requireExecutedEvidence"] = boolOr(options, "requireExecutedEvidence", true);
  audit["totalExecutions"] = executions.size();
  audit["successfulExecutions"] = successful;
  // E.g. 3 executions, one of them failed, give totals 3, 2 and 1.
  audit["failedExecutions"] = static_cast<int>(executions.size()) - successful;
  audit["reportedTests"] = reportedTests;
  audit["matchedTests"] = matchedTests;
  audit["observedTestCommands"] = observedTests;
  audit["observedTestCommandLines"] = testLines;
  audit["observedDiagnosticCommands"] = observedDiagnostics;
  audit["observedDiagnosticCommandLines"] = diagnosticLines;
  audit["testEvidenceSatisfied"] = testSatisfied;
  // Called with diagnostic false, so testEvidenceMode is never "observed-diagnostic-command".
  audit["testEvidenceMode"] = evidenceMode(matchedTests, observedTests, observedDiagnostics, false);
  audit["diagnosticEvidenceSatisfied"] = testSatisfied || observedDiagnostics > 0;
  audit["diagnosticEvidenceMode"] = evidenceMode(matchedTests, observedTests, observedDiagnostics, true);
  audit["unmatchedTests"] = unmatchedTests;
  audit["reportedAdversarialChecks"] = checks.size();
  audit["matchedAdversarialChecks"] = b.bound;
  audit["unmatchedAdversarialChecks"] = b.unmatched;
  audit["duplicateAdversarialIds"] = duplicates;
  audit["missingEvidenceMarkers"] = b.missingMarkers;
  audit["adversarialCommandTextMismatches"] = b.mismatches;
  audit["rejectedMarkerOnlyCommands"] = b.rejectedMarkerOnly;
  audit["adversarialCommandTextMatches"] = b.textMatches;
  audit["matchedCoverageTags"] = b.matchedTags;
  audit["requiredCoverageTags"] = required;
  audit["missingRequiredCoverage"] = missingCoverage;
  // Always equals matchedAdversarialChecks, because each bound check uses a distinct execution.
  audit["uniqueAdversarialExecutions"] = b.bound;
  return audit;
}

Json assessVerification(const Json& result, const Json& commandExecutions, const Json& options) {
  const Json risks = normalizeResidualRisks(memberOr(result, "residualRisks"));
  const std::string highest = highestResidualRisk(risks);
  const Json checks = normalizeAdversarialChecks(memberOr(result, "adversarialChecks"));
  const size_t tests = memberList(result, "tests").size();
  const bool counterexamples = !memberList(result, "counterexamplesFound").empty();
  const bool repairs = !memberList(result, "repairsApplied").empty();
  const bool regressionTests = !memberList(result, "regressionTestsAdded").empty();
  const bool changedFiles = !memberList(result, "changedFiles").empty();
  const std::string phase = stringOr(options, "verificationPhase", "initial");
  const Json evidence = auditVerificationEvidence(result, commandExecutions, options);

  // Without a boolean repositoryChangedDuringTurn, a repair is inferred from reported repairs, or
  // from counterexamples plus changed files. False overrides this to no repair. True keeps the
  // inference, except in the reverify phase, where only counterexamples together with repairs
  // count.
  const Json& changed = memberOr(options, "repositoryChangedDuringTurn");
  bool repairOccurred = repairs || (counterexamples && changedFiles);
  if (changed.is_boolean()) {
    if (!changed.get<bool>())
      repairOccurred = false;
    else if (phase == "reverify")
      repairOccurred = counterexamples && repairs;
  }

  const bool diagnostic = phase == "diagnostic";
  // In the diagnostic phase, diagnostic commands satisfy the evidence rule and add to
  // primaryObserved; other phases count test-like commands only.
  const bool satisfied =
      boolOr(evidence, diagnostic ? "diagnosticEvidenceSatisfied" : "testEvidenceSatisfied", false);
  const double primaryObserved = numberOr(evidence, "observedTestCommands", 0) +
                                 (diagnostic ? numberOr(evidence, "observedDiagnosticCommands", 0) : 0);
  const bool allowNonCommand = boolOr(options, "allowNonCommandEvidence", false);
  const Json& requireChecksOption = memberOr(options, "requireAdversarialChecks");
  // Checks are required unless the option is exactly false; an absent or non-boolean value keeps
  // them required.
  const bool requireChecks = !(requireChecksOption.is_boolean() && !requireChecksOption.get<bool>());
  const bool requireExecuted = boolOr(evidence, "requireExecutedEvidence", true);
  // Every evidence rejection uses this cause; the later gates set their own fixed causes.
  const std::string cause = classifyVerificationRetryCause(result, evidence, options);
  bool failedCheck = false;
  for (const Json& check : checks)
    if (check["outcome"] == "failed") failedCheck = true;

  auto reject = [&](const std::string& kind, const std::string& retryCause, const std::string& reason,
                    const char* flag = nullptr) {
    return rejection(kind, retryCause, reason, highest, risks, evidence, flag);
  };

  // Counts reported tests, not matched ones, so any reported test passes this first gate. E.g. no
  // tests, no observed test command and no checks give "Verification evidence incomplete: no
  // successful test command observed; no adversarial check reported".
  const bool noTestEvidence = tests == 0 && primaryObserved == 0 && !allowNonCommand;
  const bool noChecks = checks.empty() && requireChecks;
  if (noTestEvidence || noChecks) {
    std::vector<std::string> parts;
    if (noTestEvidence) parts.push_back("no successful test command observed");
    if (noChecks) parts.push_back("no adversarial check reported");
    return reject("evidence", cause, "Verification evidence incomplete: " + join(parts, "; "));
  }
  // These gates run only when executed evidence is required, and in this order; duplicate ids are
  // reported before the bound count, so a reused id never reaches the count message.
  if (requireExecuted) {
    if (numberOr(evidence, "totalExecutions", 0) == 0)
      return reject(
          "evidence", cause,
          "Verification claimed checks, but Codex emitted no command-execution evidence for this turn.");
    if (!satisfied)
      return reject("evidence", cause,
                    diagnostic
                        ? "Diagnostic verification had no successful test/profile/benchmark command evidence "
                          "in the Codex execution stream."
                        : "Verification had no successful test-like command evidence in the Codex execution "
                          "stream.");
    if (!evidence["duplicateAdversarialIds"].empty())
      return reject(
          "evidence", cause,
          "Verification reused adversarial check id(s): " + joinList(evidence["duplicateAdversarialIds"]) +
              ". Each claimed check must have a unique id.");
    const int reported = evidence["reportedAdversarialChecks"].get<int>();
    const int bound = evidence["matchedAdversarialChecks"].get<int>();
    // E.g. 3 reported and 2 bound give "Verification reported 3 adversarial check(s), but only 2
    // had ...", followed by any missing-marker and marker-only ids.
    if (bound < reported) {
      std::string reason = "Verification reported " + std::to_string(reported) +
                           " adversarial check(s), but only " + std::to_string(bound) +
                           " had unique executed proof-marker evidence in the Codex execution stream.";
      if (!evidence["missingEvidenceMarkers"].empty())
        reason +=
            " Missing/incorrect proof marker for: " + joinList(evidence["missingEvidenceMarkers"]) + ".";
      if (!evidence["rejectedMarkerOnlyCommands"].empty())
        reason +=
            " Marker-only command rejected for: " + joinList(evidence["rejectedMarkerOnlyCommands"]) + ".";
      return reject("evidence", cause, reason);
    }
    if (!evidence["missingRequiredCoverage"].empty())
      return reject("evidence", cause,
                    "Verification is missing required adversarial coverage: " +
                        joinList(evidence["missingRequiredCoverage"]) + ".");
  }
  // Unrepaired counterexamples and failed checks are tested before residual risk, so they take
  // precedence over a high risk; both carry unresolvedCounterexample.
  if (counterexamples && !repairs)
    return reject(
        "tests", "counterexample",
        "Verification reproduced a counterexample but did not repair it; completion is blocked until the "
        "defect is fixed and reverified.",
        "unresolvedCounterexample");
  if (failedCheck && !repairs)
    return reject(
        "tests", "counterexample",
        "An adversarial verification command failed without a corresponding repair; completion is blocked.",
        "unresolvedCounterexample");
  // Only high and medium block here; low or none go on to the repair gates.
  if (highest == "high")
    return reject("tests", "semantic_uncertainty",
                  "High residual risk remains unresolved; completion is blocked.");
  if (highest == "medium")
    return reject("tests", "semantic_uncertainty",
                  "Medium residual risk requires additional verification or mitigation before completion.");
  // Comes before the general reverify gate, so a repair lacking a regression test reports
  // missingRegressionTest rather than requiresReverify.
  if (counterexamples && repairOccurred && !regressionTests)
    return reject("tests", "repair_failure",
                  "A counterexample caused a repair but no regression test was added for it.",
                  "missingRegressionTest");
  if (repairOccurred)
    return reject(
        "tests", "repair_failure",
        "Verification changed the implementation; a clean reverify pass is required before completion.",
        "requiresReverify");

  // Reached only when no gate fired: no inferred repair, a risk of at most low, and complete
  // executed evidence whenever it is required.
  Json accepted = Json::object();
  accepted["accepted"] = true;
  accepted["retry"] = false;
  accepted["retryCause"] = nullptr;
  accepted["highestRisk"] = highest;
  accepted["residualRisks"] = risks;
  accepted["evidence"] = evidence;
  return accepted;
}

} // namespace tovo::engine
