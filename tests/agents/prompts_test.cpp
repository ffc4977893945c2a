#include "agents/prompts.hpp"

#include "core/regex.hpp"
#include "core/text.hpp"
#include "routing/repo.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using namespace tovo::agents;

namespace {

const std::string kReturnOnly = "Return ONLY JSON matching the supplied schema.";

// The first line of every blank-line-separated block: section headers and paragraph starts.
std::vector<std::string> blockHeads(const std::string& prompt) {
  std::vector<std::string> heads;
  for (const auto& block : split(prompt, "\n\n"))
    heads.push_back(split(block, "\n").front());
  return heads;
}

std::vector<std::string> blocks(const std::string& prompt) {
  return split(prompt, "\n\n");
}

Json step(const std::string& action) {
  return {{"name", "Stage 2 — Cache layer"},
          {"goal", "Make the layer fast"},
          {"action", action},
          {"complexity", 42.5},
          {"reasoning", 50},
          {"risk", 30},
          {"ambiguity", 20},
          {"scope", 25},
          {"mechanical", 40},
          {"verificationDifficulty", 35}};
}

void expectClosing(const std::string& prompt) {
  const std::string closing = blocks(prompt).back();
  EXPECT_EQ(closing.find('\n'), std::string::npos);
  EXPECT_TRUE(startsWith(closing,
                         "Run appropriate checks for this stage when practical. Classify failures "
                         "accurately. Return counterexamplesFound, repairsApplied, regressionTestsAdded, "
                         "adversarialChecks and residualRisks even when empty. "))
      << closing;
  EXPECT_TRUE(contains(closing, "Medium/high residual risks block completion. " + kReturnOnly)) << closing;
  EXPECT_TRUE(endsWith(prompt, kReturnOnly));
}

} // namespace

TEST(ScoutPrompt, PlainObjectiveSections) {
  const routing::RepoSummary repo = routing::emptyRepoSummary();
  const std::string prompt = scoutPrompt("Fix the login bug", repo);
  const auto parts = blocks(prompt);
  ASSERT_EQ(parts.size(), 4u) << prompt;
  const std::string& role = parts[0];
  EXPECT_EQ(role.find('\n'), std::string::npos);
  EXPECT_TRUE(startsWith(role,
                         "You are the planning stage for Tovo, an intelligence control layer for agentic "
                         "technical and knowledge work. Do NOT edit files. "));
  EXPECT_TRUE(contains(role, " High mechanical work should not imply a stronger model. "));
  EXPECT_TRUE(endsWith(role,
                       " Use action=read for investigation/planning/reasoning, edit for implementation or "
                       "artifact creation, verify for tests/review/independent checking."));
  for (const char* word :
       {"0-100", "verificationDifficulty", "wider programme", "under-rate", "provider fallback",
        "multi-worker state", "migrations or deployment boundaries"}) {
    EXPECT_TRUE(contains(role, word)) << word;
  }
  EXPECT_EQ(parts[1], kReturnOnly);
  EXPECT_EQ(parts[2], "OBJECTIVE:\nFix the login bug");
  EXPECT_EQ(parts[3], "WORKSPACE SIGNALS:\n" + dumpPretty(repo.toJson()));
  EXPECT_TRUE(startsWith(parts[3], "WORKSPACE SIGNALS:\n{\n  \"cwd\": null,\n  \"isGitRepo\": false,"));
}

TEST(ScoutPrompt, ObjectiveModeComesBeforeImmutableHeadings) {
  ScoutPromptOptions options;
  options.objectiveMode = true;
  options.explicitStages = {"Stage 1 — Map: Map", "Stage 2 — Build: Build"};
  options.objectiveKind = "software";
  const std::string prompt = scoutPrompt("task text", Json{{"cwd", "/p"}}, options);
  EXPECT_EQ(blockHeads(prompt),
            (std::vector<std::string>{
                "You are the planning stage for Tovo, an intelligence control layer for agentic "
                "technical and knowledge work. Do NOT edit files. Inspect the available "
                "workspace only enough to make an execution plan. Separate deep reasoning "
                "from mechanical work and verification so cheaper intelligence can be used "
                "where safe. Rate every stage independently from 0-100 for complexity, "
                "reasoning, risk, ambiguity, scope, mechanical workload and "
                "verificationDifficulty. Judge each stage from its own objective rather than "
                "inheriting unrelated complexity from the wider programme. Do not under-rate "
                "a stage because the visible edit sounds small: raise scope, risk and "
                "verification difficulty when the stage crosses API or payload compatibility, "
                "caching, prompt contracts, source grounding, safety validation, provider "
                "fallback, concurrency, multi-worker state, persistence, migrations or "
                "deployment boundaries. High mechanical work should not imply a stronger "
                "model. Use action=read for investigation/planning/reasoning, edit for "
                "implementation or artifact creation, verify for tests/review/independent "
                "checking.",
                "OBJECTIVE MODE:",
                "The user defined 2 numbered product stages. These boundaries are immutable. "
                "Do not merge, truncate, renumber or replace them. Your plan must contain "
                "exactly one stage for each supplied stage heading, in the same order.",
                "IMMUTABLE STAGE HEADINGS:", kReturnOnly, "OBJECTIVE:", "WORKSPACE SIGNALS:"}));
  const auto parts = blocks(prompt);
  const std::string objectiveMode = split(parts[1], "\n")[1];
  for (const char* phrase :
       {"mathematics, research", "Do not assume that files must be edited.", "read-only filesystem sandbox",
        "classified as verify, not read", "Never claim that an external action succeeded without evidence.",
        "real blocker"}) {
    EXPECT_TRUE(contains(objectiveMode, phrase)) << phrase;
  }
  EXPECT_EQ(parts[3], "IMMUTABLE STAGE HEADINGS:\n- Stage 1 — Map: Map\n- Stage 2 — Build: Build");
  EXPECT_EQ(parts[6], "WORKSPACE SIGNALS:\n{\n  \"cwd\": \"/p\"\n}");
}

TEST(StagePrompt, ReadStepWithoutNumberUsesPositionAndObjective) {
  StagePromptContext context;
  context.phase = "retry"; // ignored for non-verify steps
  const std::string prompt = stagePrompt("The whole objective", step("read"), 2, 7, context);
  EXPECT_EQ(blockHeads(prompt),
            (std::vector<std::string>{
                "Tovo is executing execution stage 3/7. Perform ONLY this stage; do not expand "
                "scope or jump ahead. Do not modify repository files in this stage.",
                "ORIGINAL OBJECTIVE:", "CURRENT EXECUTION STEP:", blocks(prompt).back()}));
  EXPECT_EQ(blocks(prompt)[1], "ORIGINAL OBJECTIVE:\nThe whole objective");
  EXPECT_EQ(blocks(prompt)[2], "CURRENT EXECUTION STEP:\n"
                               "Name: Stage 2 — Cache layer\n"
                               "Goal: Make the layer fast\n"
                               "Action: read\n"
                               "Overall complexity: 42.5/100\n"
                               "Reasoning depth: 50/100\n"
                               "Risk: 30/100\n"
                               "Ambiguity: 20/100\n"
                               "Scope: 25/100\n"
                               "Mechanical workload: 40/100\n"
                               "Verification difficulty: 35/100");
  expectClosing(prompt);
  EXPECT_FALSE(contains(prompt, "QUALITY CONTROL"));
  EXPECT_FALSE(contains(prompt, "EXTERNAL ACTION RULE"));
}

TEST(StagePrompt, EditStepWithProductNumberAndSharedContext) {
  Json edit = step("edit");
  edit["productStageNumber"] = 0;
  edit["sourceText"] = "## Stage 0: Cache layer\nAdd a cache.";
  edit["productStages"] = Json::array({{{"name", "only"}, {"sourceText", "x"}}});
  StagePromptContext context;
  context.sharedContext = "Keep the API stable.";
  const std::string prompt = stagePrompt("task", edit, 0, 1, context);
  EXPECT_EQ(
      blockHeads(prompt),
      (std::vector<std::string>{"Tovo is executing product Stage 0. Perform ONLY this stage; do not expand "
                                "scope or jump ahead. Implement this stage directly. Preserve existing "
                                "behaviour outside the requested scope.",
                                "GLOBAL PRODUCT CONTRACT:", "CURRENT PRODUCT-STAGE SPECIFICATION:",
                                "CURRENT EXECUTION STEP:", blocks(prompt).back()}));
  EXPECT_EQ(blocks(prompt)[1], "GLOBAL PRODUCT CONTRACT:\nKeep the API stable.");
  EXPECT_EQ(blocks(prompt)[2], "CURRENT PRODUCT-STAGE SPECIFICATION:\n## Stage 0: Cache layer\nAdd a cache.");
  EXPECT_FALSE(contains(prompt, "FINAL DELIVERY"));

  context.objectiveMode = true;
  const std::string objective = stagePrompt("task", edit, 0, 1, context);
  EXPECT_TRUE(startsWith(objective,
                         "Tovo is executing product Stage 0. Perform ONLY this stage; do not expand scope "
                         "or jump ahead. Implement or create what this stage requires"));
}

TEST(StagePrompt, MultiStagePhaseListsEveryProductStage) {
  Json phase = step("edit");
  phase["productStages"] = Json::array({{{"name", "Stage 1 — A"}, {"sourceText", "Do A.\nCarefully."}},
                                        {{"name", "Stage 2 — B"}, {"sourceText", ""}, {"goal", "Goal B"}},
                                        {{"name", "Stage 3 — C"}}});
  phase["productStageNumber"] = nullptr;
  const std::string prompt = stagePrompt("task", phase, 1, 4);
  EXPECT_TRUE(startsWith(prompt,
                         "Tovo is executing implementation phase covering 3 product stages. Perform this "
                         "coherent phase in one continuous turn. Complete every listed product-stage "
                         "contract in order, preserve their boundaries in the implementation, and do not "
                         "expand beyond the phase. Implement this stage directly."));
  EXPECT_TRUE(contains(prompt,
                       "\n\nCURRENT PHASE PRODUCT-STAGE SPECIFICATIONS:\n1. Stage 1 — A\nDo A.\nCarefully."
                       "\n\n2. Stage 2 — B\nGoal B\n\n3. Stage 3 — C\n\n\nCURRENT EXECUTION STEP:\n"));
}

TEST(StagePrompt, VerifyStepProtocolsByLocalText) {
  Json verify = step("verify");
  verify["sourceText"] = "Check the statement parser.";
  verify["goal"] = "Verify the author field";
  const std::string both = verificationProtocol(verify);
  const auto lines = split(both, "\n");
  ASSERT_EQ(lines.size(), 7u) << both;
  EXPECT_EQ(lines[0], "ADVERSARIAL VERIFICATION PROTOCOL:");
  EXPECT_TRUE(startsWith(lines[1], "- Verification must be adversarial, not confirmatory. "));
  EXPECT_TRUE(contains(lines[2],
                       "Each adversarialChecks item must correspond to a real executed command and emit "
                       "its own FERNWHISK_CHECK:<id>:PASS or FERNWHISK_CHECK:<id>:FAIL_REPRODUCED marker "
                       "only after the real assertion/reproduction. Do not use marker-only echo/printf "
                       "commands."));
  EXPECT_TRUE(endsWith(lines[3], " Never fabricate command evidence."));
  EXPECT_EQ(lines[4],
            "- If a plausible counterexample remains untested or fails, return status=failed with "
            "failureKind=tests so Tovo can buy more reasoning instead of accepting weak verification.");
  EXPECT_TRUE(contains(lines[5], "include coverage=same-key-no-version-change"));
  EXPECT_TRUE(contains(lines[5], "store-version guard alone"));
  EXPECT_EQ(lines[6],
            "- Security protocol: include at least one negative/unauthorized path and one boundary case.");

  verify["sourceText"] = "Plain checks.";
  verify["goal"] = "Verify the cache";
  EXPECT_EQ(split(verificationProtocol(verify), "\n").size(), 6u);
  EXPECT_TRUE(contains(verificationProtocol(verify), "same-key-no-version-change"));
  verify["goal"] = "Verify the authorisation token";
  EXPECT_TRUE(endsWith(verificationProtocol(verify), "one boundary case."));
  EXPECT_FALSE(contains(verificationProtocol(verify), "same-key"));
  EXPECT_EQ(verificationProtocol(step("edit")), "");
  EXPECT_EQ(verificationProtocol(step("read"), {"diagnostic", "", "", false, {}, {}}), "");
  EXPECT_TRUE(requiresSameKeyCoverage(Json{{"goal", "Stale reads"}}));
  EXPECT_FALSE(requiresSameKeyCoverage(Json{{"goal", "Rename"}}));
}

TEST(StagePrompt, VerifyPhasesAndEditRules) {
  Json verify = step("verify");
  StagePromptContext context;
  context.phase = "initial";
  std::string prompt = stagePrompt("task", verify, 0, 2, context);
  EXPECT_TRUE(contains(blocks(prompt)[0],
                       " Prefer verification and independent checking. Only make a tiny corrective "
                       "edit if essential to complete verification."));
  EXPECT_EQ(blockHeads(prompt)[3], "ADVERSARIAL VERIFICATION PROTOCOL:");
  EXPECT_FALSE(contains(prompt, "QUALITY CONTROL"));

  verify["sourceMutationAllowed"] = false;
  context.phase = "diagnostic";
  prompt = stagePrompt("task", verify, 0, 2, context);
  EXPECT_TRUE(contains(blocks(prompt)[0], " This is writable verification, not implementation. Do not modify "
                                          "application/source files. "));
  EXPECT_EQ(blockHeads(prompt),
            (std::vector<std::string>{blocks(prompt)[0], "ORIGINAL OBJECTIVE:", "CURRENT EXECUTION STEP:",
                                      "DIAGNOSTIC VERIFICATION PROTOCOL:",
                                      "QUALITY CONTROL — DIAGNOSTIC PHASE:", blocks(prompt).back()}));
  EXPECT_EQ(split(blocks(prompt)[3], "\n").size(), 3u);
  EXPECT_TRUE(endsWith(blocks(prompt)[3],
                       " Invocation trouble is evidence-collection trouble, not a reproduced "
                       "product defect."));
  EXPECT_FALSE(contains(prompt, "FERNWHISK_CHECK"));

  const struct {
    const char* phase;
    const char* reason;
    const char* header;
    const char* ending;
  } phases[] = {
      {"reverify", "", "QUALITY CONTROL — REVERIFY PHASE:",
       "Report semantic arrays for THIS TURN only. Previous reason: repair applied during verification"},
      {"evidence_retry", "", "QUALITY CONTROL — EVIDENCE RETRY:",
       "counterexamplesFound must stay empty unless a check genuinely reproduces a defect. Previous reason: "
       "verification evidence missing"},
      {"evidence_retry", "marker absent for c1",
       "QUALITY CONTROL — EVIDENCE RETRY:", "Previous reason: marker absent for c1"},
      {"retry", "", "QUALITY CONTROL — RETRY PHASE:", "Previous reason: verification evidence insufficient"},
  };
  for (const auto& p : phases) {
    context.phase = p.phase;
    context.reason = p.reason;
    prompt = stagePrompt("task", verify, 0, 2, context);
    const auto parts = blocks(prompt);
    ASSERT_GE(parts.size(), 6u);
    EXPECT_EQ(blockHeads(prompt)[3], "ADVERSARIAL VERIFICATION PROTOCOL:") << p.phase;
    const auto quality = split(parts[4], "\n");
    ASSERT_EQ(quality.size(), 2u) << p.phase;
    EXPECT_EQ(quality[0], p.header);
    EXPECT_TRUE(endsWith(quality[1], p.ending)) << quality[1];
  }
  // The same phase on an edit step adds nothing.
  EXPECT_FALSE(contains(stagePrompt("task", step("edit"), 0, 2, context), "QUALITY CONTROL"));
}

TEST(StagePrompt, ObjectiveModeExternalActionAndFinalDelivery) {
  StagePromptContext context;
  context.objectiveMode = true;
  std::string prompt = stagePrompt("task", step("read"), 1, 2, context);
  EXPECT_TRUE(contains(blocks(prompt)[0],
                       " Do not modify workspace files unless the objective itself requires a "
                       "small evidence artifact."));
  auto heads = blockHeads(prompt);
  ASSERT_EQ(heads.size(), 6u);
  EXPECT_EQ(heads[3], "EXTERNAL ACTION RULE:");
  EXPECT_EQ(heads[4], "FINAL DELIVERY:");
  EXPECT_TRUE(contains(blocks(prompt)[3], "never invent credentials"));
  EXPECT_TRUE(contains(blocks(prompt)[4], "deliverable"));
  expectClosing(prompt);

  heads = blockHeads(stagePrompt("task", step("read"), 0, 2, context));
  EXPECT_EQ(heads[3], "EXTERNAL ACTION RULE:");
  EXPECT_EQ(heads.size(), 5u);

  context.objectiveMode = false;
  prompt = stagePrompt("task", step("read"), 1, 2, context);
  EXPECT_FALSE(contains(prompt, "EXTERNAL ACTION RULE:"));
  EXPECT_FALSE(contains(prompt, "FINAL DELIVERY:"));
}

TEST(VerificationPatterns, PlainSubstringsCaseInsensitive) {
  for (const char* text : {"RACE", "concurrency", "Async", "cached", "statement", "stale", "interleaving"})
    EXPECT_TRUE(concurrencyPattern().test(text)) << text;
  for (const char* text : {"Author", "SECURITY", "permissions", "credentials", "secrets"})
    EXPECT_TRUE(securityPattern().test(text)) << text;
  EXPECT_FALSE(concurrencyPattern().test("plain rename"));
  EXPECT_FALSE(securityPattern().test("plain rename"));
  EXPECT_EQ(verificationLocalText(Json{{"goal", "g"}}), " g");
}
