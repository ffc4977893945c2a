#include "agents/prompts.hpp"

#include "agents/protocol.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "routing/repo.hpp"

namespace tovo::agents {

namespace {

// Sections are separated by one blank line; a headed section puts its body under the header.
class PromptBuilder {
public:
  void paragraph(const std::string& text) { m_sections.push_back(text); }
  void section(const std::string& header, const std::string& body) {
    m_sections.push_back(header + "\n" + body);
  }
  std::string str() const { return join(m_sections, "\n\n"); }

private:
  std::vector<std::string> m_sections;
};

std::string nonEmptyText(const Json& stage, const char* key) {
  const Json& v = memberOr(stage, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::string valueText(const Json& v) {
  if (v.is_null()) return "";
  return textOf(v);
}

bool isMultiStage(const Json& stage) {
  const Json& stages = memberOr(stage, "productStages");
  return stages.is_array() && stages.size() > 1;
}

const std::string kScoutRole =
    "You are the planning stage for Tovo, an intelligence control layer for agentic technical and knowledge "
    "work. "
    "Do NOT edit files. "
    "Inspect the available workspace only enough to make an execution plan. "
    "Separate deep reasoning from mechanical work and verification so cheaper intelligence can be used where "
    "safe. "
    "Rate every stage independently from 0-100 for complexity, reasoning, risk, ambiguity, scope, mechanical "
    "workload and verificationDifficulty. "
    "Judge each stage from its own objective rather than inheriting unrelated complexity from the wider "
    "programme. "
    "Do not under-rate a stage because the visible edit sounds small: raise scope, risk and verification "
    "difficulty when the stage crosses API or payload compatibility, caching, prompt contracts, source "
    "grounding, "
    "safety validation, provider fallback, concurrency, multi-worker state, persistence, migrations or "
    "deployment "
    "boundaries. "
    "High mechanical work should not imply a stronger model. "
    "Use action=read for investigation/planning/reasoning, edit for implementation or artifact creation, "
    "verify "
    "for tests/review/independent checking.";

const std::string kObjectiveMode = "The goal may be software creation, repository work, deployment, "
                                   "analysis, mathematics, research or another "
                                   "knowledge-work objective. "
                                   "Do not assume that files must be edited. "
                                   "Choose the smallest useful stages for the actual objective. "
                                   "Use action=edit when creating or modifying code or artifacts, "
                                   "action=read only for inspection, reasoning or "
                                   "research that can genuinely run in a read-only filesystem sandbox, and "
                                   "action=verify for tests, review and "
                                   "independent checking. "
                                   "A verification stage may prohibit source edits while still needing "
                                   "writable runtime state (test databases, "
                                   "temporary directories, build output, caches, a local dependency "
                                   "environment); such a stage is classified as "
                                   "verify, not read. "
                                   "External actions (for example GitHub or deployment) may be attempted "
                                   "only through tools and authentication "
                                   "actually available in the environment. "
                                   "Never claim that an external action succeeded without evidence. "
                                   "When a required capability is unavailable, plan a bounded stage that "
                                   "reports the real blocker instead of "
                                   "inventing success.";

const std::string kWritableVerification =
    "This is writable verification, not implementation. Do not modify application/source files. "
    "Ephemeral test and runtime artifacts (temporary SQLite databases, test directories, caches, build "
    "output, an "
    "isolated local dependency environment) are permitted when they are needed to execute the requested "
    "checks.";

std::string editRule(const Json& stage, bool objectiveMode) {
  const std::string action = nonEmptyText(stage, "action");
  if (action == "read") {
    return objectiveMode
               ? "Do not modify workspace files unless the objective itself requires a small evidence "
                 "artifact. Prefer reasoning and investigation in this stage."
               : "Do not modify repository files in this stage.";
  }
  if (action == "verify") {
    const Json& allowed = memberOr(stage, "sourceMutationAllowed");
    if (allowed.is_boolean() && !allowed.get<bool>()) return kWritableVerification;
    return "Prefer verification and independent checking. Only make a tiny corrective edit if essential to "
           "complete verification.";
  }
  return objectiveMode
             ? "Implement or create what this stage requires, preserving existing behaviour and "
               "constraints outside the requested scope."
             : "Implement this stage directly. Preserve existing behaviour outside the requested scope.";
}

std::string openingLine(const Json& stage, int index, int total, bool objectiveMode) {
  const bool multi = isMultiStage(stage);
  std::string position;
  if (multi) {
    position = "implementation phase covering " + std::to_string(memberOr(stage, "productStages").size()) +
               " product stages";
  } else if (isSet(stage, "productStageNumber")) {
    position = "product Stage " + valueText(memberOr(stage, "productStageNumber"));
  } else {
    position = "execution stage " + std::to_string(index + 1) + "/" + std::to_string(total);
  }
  const std::string scope =
      multi ? "Perform this coherent phase in one continuous turn. Complete every listed product-stage "
              "contract in "
              "order, preserve their boundaries in the implementation, and do not expand beyond the phase."
            : "Perform ONLY this stage; do not expand scope or jump ahead.";
  return "Tovo is executing " + position + ". " + scope + " " + editRule(stage, objectiveMode);
}

void specificationSection(PromptBuilder& prompt, const std::string& task, const Json& stage) {
  if (isMultiStage(stage)) {
    std::vector<std::string> entries;
    size_t k = 0;
    for (const Json& product : memberOr(stage, "productStages")) {
      std::string text = nonEmptyText(product, "sourceText");
      if (text.empty()) text = nonEmptyText(product, "goal");
      entries.push_back(std::to_string(++k) + ". " + nonEmptyText(product, "name") + "\n" + text);
    }
    prompt.section("CURRENT PHASE PRODUCT-STAGE SPECIFICATIONS:", join(entries, "\n\n"));
  } else if (const std::string source = nonEmptyText(stage, "sourceText"); !source.empty()) {
    prompt.section("CURRENT PRODUCT-STAGE SPECIFICATION:", source);
  } else {
    prompt.section("ORIGINAL OBJECTIVE:", task);
  }
}

std::string executionStep(const Json& stage) {
  const auto rated = [&](const char* label, const char* key) {
    return std::string(label) + valueText(memberOr(stage, key)) + "/100";
  };
  return join({"Name: " + valueText(memberOr(stage, "name")), "Goal: " + valueText(memberOr(stage, "goal")),
               "Action: " + valueText(memberOr(stage, "action")), rated("Overall complexity: ", "complexity"),
               rated("Reasoning depth: ", "reasoning"), rated("Risk: ", "risk"),
               rated("Ambiguity: ", "ambiguity"), rated("Scope: ", "scope"),
               rated("Mechanical workload: ", "mechanical"),
               rated("Verification difficulty: ", "verificationDifficulty")},
              "\n");
}

std::string previousReason(const std::string& reason, const char* fallback) {
  return "Previous reason: " + (reason.empty() ? std::string(fallback) : reason);
}

void qualityControlSection(PromptBuilder& prompt, const StagePromptContext& context) {
  const std::string& phase = context.phase;
  if (phase == "diagnostic") {
    prompt.section("QUALITY CONTROL — DIAGNOSTIC PHASE:",
                   "Establish enough trustworthy evidence for the next implementation decision and stop. Low "
                   "residual risk is acceptable when it does not block the planned implementation.");
  } else if (phase == "reverify") {
    prompt.section(
        "QUALITY CONTROL — REVERIFY PHASE:",
        "A previous verification pass found and repaired a counterexample. Re-run the relevant "
        "regression and adversarial checks against the repaired result. Do not complete unless the "
        "repair survives, regression coverage exists where applicable and no medium/high residual risk "
        "remains. Report semantic arrays for THIS TURN only. " +
            previousReason(context.reason, "repair applied during verification"));
  } else if (phase == "evidence_retry") {
    prompt.section(
        "QUALITY CONTROL — EVIDENCE RETRY:",
        "Do not re-analyse or redesign unless an executed check reproduces a semantic defect. At the "
        "CURRENT model and reasoning effort, correct missing or mismatched evidence and report only "
        "checks actually performed. counterexamplesFound must stay empty unless a check genuinely "
        "reproduces a defect. " +
            previousReason(context.reason, "verification evidence missing"));
  } else if (phase == "retry") {
    prompt.section(
        "QUALITY CONTROL — RETRY PHASE:",
        "The previous verification evidence was insufficient or left an unresolved risk. Address the "
        "stated quality reason directly and run stronger targeted checks. Complete only when no "
        "medium/high residual risk remains. " +
            previousReason(context.reason, "verification evidence insufficient"));
  }
}

std::string bullets(const std::vector<std::string>& items) {
  std::vector<std::string> lines;
  for (const auto& item : items)
    lines.push_back("- " + item);
  return join(lines, "\n");
}

} // namespace

const Regex& concurrencyPattern() {
  static const Regex kConcurrency("race|concurr|async|cache|state|stale|interleav", "i");
  return kConcurrency;
}

const Regex& securityPattern() {
  static const Regex kSecurity("auth|security|permission|credential|secret", "i");
  return kSecurity;
}

std::string verificationLocalText(const Json& stage) {
  return nonEmptyText(stage, "sourceText") + " " + nonEmptyText(stage, "goal");
}

bool requiresSameKeyCoverage(const Json& stage) {
  return concurrencyPattern().test(verificationLocalText(stage));
}

std::string scoutPrompt(const std::string& task, const Json& repo, const ScoutPromptOptions& options) {
  PromptBuilder prompt;
  prompt.paragraph(kScoutRole);
  if (options.objectiveMode) prompt.section("OBJECTIVE MODE:", kObjectiveMode);
  if (!options.explicitStages.empty()) {
    prompt.paragraph(
        "The user defined " + std::to_string(options.explicitStages.size()) +
        " numbered product stages. These boundaries are immutable. Do not merge, truncate, renumber or "
        "replace them. Your plan must contain exactly one stage for each supplied stage heading, in "
        "the same order.");
    prompt.section("IMMUTABLE STAGE HEADINGS:", bullets(options.explicitStages));
  }
  prompt.paragraph(std::string(RETURN_ONLY_JSON));
  prompt.section("OBJECTIVE:", task);
  prompt.section("WORKSPACE SIGNALS:", dumpPretty(repo));
  return prompt.str();
}

std::string scoutPrompt(const std::string& task, const routing::RepoSummary& repo,
                        const ScoutPromptOptions& options) {
  return scoutPrompt(task, repo.toJson(), options);
}

std::string verificationProtocol(const Json& stage, const StagePromptContext& context) {
  if (memberOr(stage, "action") != "verify") return "";
  const std::string local = verificationLocalText(stage);
  if (context.phase == "diagnostic") {
    return "DIAGNOSTIC VERIFICATION PROTOCOL:\n" +
           bullets(
               {"This is an intermediate diagnostic or baseline verification step: capture the objective "
                "evidence needed for the next decision without turning it into a second full verification "
                "pass.",
                "Run the concrete baseline, profile, test or check command the stage requires when a "
                "command-line check is appropriate, and report the exact command in tests. Invocation "
                "trouble "
                "is evidence-collection trouble, not a reproduced product defect."});
  }
  const std::string pass = evidenceMarker("<id>", EVIDENCE_PASS);
  const std::string fail = evidenceMarker("<id>", EVIDENCE_FAIL_REPRODUCED);
  std::vector<std::string> items = {
      "Verification must be adversarial, not confirmatory. Re-read the current objective or stage and the "
      "prior "
      "findings in this thread, and try to falsify the result with at least one plausible targeted "
      "counterexample "
      "or independent check.",
      "For software or workspace changes, report exact successful test commands in tests. Each "
      "adversarialChecks "
      "item must correspond to a real executed command and emit its own " +
          pass + " or " + fail +
          " marker only after the real assertion/reproduction. Do not use marker-only echo/printf commands.",
      "For pure reasoning or analysis where command execution is not inherently relevant, use an independent "
      "derivation, calculation or consistency check and describe it plainly. Never fabricate command "
      "evidence.",
      "If a plausible counterexample remains untested or fails, return status=failed with failureKind=tests "
      "so "
      "Tovo can buy more reasoning instead of accepting weak verification."};
  if (concurrencyPattern().test(local)) {
    items.push_back(
        "Concurrency/state protocol: include coverage=" + std::string(SAME_KEY_COVERAGE) +
        " with a check that starts an older asynchronous operation A, starts a newer operation B on the "
        "same key without changing the backing-store version, lets B publish first, then completes A "
        "and asserts that A cannot replace B. A store-version guard alone is no proof against "
        "competing asynchronous publications.");
  }
  if (securityPattern().test(local)) {
    items.push_back(
        "Security protocol: include at least one negative/unauthorized path and one boundary case.");
  }
  return "ADVERSARIAL VERIFICATION PROTOCOL:\n" + bullets(items);
}

std::string stagePrompt(const std::string& task, const Json& stage, int index, int total,
                        const StagePromptContext& context) {
  PromptBuilder prompt;
  prompt.paragraph(openingLine(stage, index, total, context.objectiveMode));
  if (!context.sharedContext.empty()) prompt.section("GLOBAL PRODUCT CONTRACT:", context.sharedContext);
  specificationSection(prompt, task, stage);
  prompt.section("CURRENT EXECUTION STEP:", executionStep(stage));
  if (memberOr(stage, "action") == "verify") {
    prompt.paragraph(verificationProtocol(stage, context));
    qualityControlSection(prompt, context);
  }
  if (context.objectiveMode) {
    prompt.section(
        "EXTERNAL ACTION RULE:",
        "Authenticated local tools already available in the environment may be used when the objective "
        "calls for them. Never expose secrets, never invent credentials, and never claim GitHub, "
        "deployment or publication success without observed evidence. When an external action is "
        "blocked by missing authentication, permission or unavailable tooling, report that accurately.");
    if (index == total - 1) {
      prompt.section(
          "FINAL DELIVERY:",
          "This is the last execution step. Put the complete user-facing outcome in deliverable when "
          "there is a meaningful answer, conclusion, artifact summary, deployment result or set of next "
          "actions. For an open-ended scientific or research objective, separate established evidence, "
          "hypotheses, uncertainty and work that still needs empirical validation. Do not imply that a "
          "discovery, cure, deployment or external action happened unless it was demonstrated.");
    }
  }
  prompt.paragraph(
      "Run appropriate checks for this stage when practical. Classify failures accurately. Return "
      "counterexamplesFound, repairsApplied, regressionTestsAdded, adversarialChecks and residualRisks "
      "even when empty. When a counterexample is reproduced, do not complete until it is repaired, "
      "covered by a durable regression test where applicable and cleanly reverified. Medium/high "
      "residual risks block completion. " +
      std::string(RETURN_ONLY_JSON));
  return prompt.str();
}

} // namespace tovo::agents
