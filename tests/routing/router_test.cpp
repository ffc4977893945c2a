/*
 * Checks the router end to end against the built-in configuration: routeTask scores free text
 * against a repository summary, routeStage scores a stage record, and escalate moves a decision
 * one rung up its effort and model ladder. Each test builds a fresh config through builtInConfig,
 * so the mode is the only setting chosen by the test. The helpers flatten dimensions into a list
 * and follow escalate until it returns nothing, so a whole ladder is compared in one assertion.
 * Stored JSON decisions, repository summaries and stage numbers are also checked for how
 * out-of-range numbers are read.
 */
#include "config/config.hpp"
#include "routing/repo.hpp"
#include "routing/router.hpp"
#include "routing/stage_plan.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using namespace tovo::routing;
using tovo::test::CleanEnvironment;

namespace {

// Loads the configuration with only the mode set. The CleanEnvironment guard stays alive until
// loadConfig returns, so whatever it sets up covers the whole load. The default mode is balanced.
config::Config builtInConfig(const std::string& mode = "balanced") {
  CleanEnvironment env;
  return config::loadConfig({{"mode", mode}});
}

// Fixes the order of the six dimensions used by every expected vector below: reasoning, risk,
// ambiguity, scope, mechanical, verification difficulty.
std::vector<int> dims(const Dimensions& d) {
  return {d.reasoning, d.risk, d.ambiguity, d.scope, d.mechanical, d.verificationDifficulty};
}

// The decision is taken by value and each escalation result is fed back in until escalate returns
// an empty optional. Each step is recorded as tier, label and effort need; the starting decision
// itself is not listed.
std::vector<std::string> chain(RouteDecision d, const config::Config& cfg, const std::string& kind) {
  std::vector<std::string> out;
  while (auto next = escalate(d, cfg, kind)) {
    out.push_back(next->tier + " " + next->label() + " " + std::to_string(next->effortNeed));
    d = *next;
  }
  return out;
}

} // namespace

// Two tasks at opposite ends. The typo fix lands on cheap at low effort. The race-condition task
// collects engineering and deep/risky reasons and lands on routine at medium. Reasons are not in
// text order: api is listed before cache, even though cache comes first in the sentence.
TEST(Router, WorkedTaskExamples) {
  const config::Config cfg = builtInConfig();
  const RouteDecision typo = routeTask("Fix typo in README", emptyRepoSummary(), cfg);
  EXPECT_EQ(dims(typo.dimensions), (std::vector<int>{17, 10, 12, 15, 32, 18}));
  EXPECT_EQ(typo.modelNeed, 10);
  EXPECT_EQ(typo.effortNeed, 9);
  EXPECT_EQ(typo.score, 10);
  EXPECT_EQ(typo.tier, "cheap");
  EXPECT_EQ(typo.label(), "gpt-6-luna·low");
  EXPECT_EQ(typo.reasons, (std::vector<std::string>{"mechanical: typo"}));

  const RouteDecision race =
      routeTask("Investigate the race condition in the cache layer without breaking the public API",
                emptyRepoSummary(), cfg);
  EXPECT_EQ(dims(race.dimensions), (std::vector<int>{71, 30, 37, 25, 16, 18}));
  EXPECT_EQ(race.modelNeed, 39);
  EXPECT_EQ(race.effortNeed, 46);
  EXPECT_EQ(race.tier, "routine");
  EXPECT_EQ(race.label(), "gpt-6-luna·medium");
  EXPECT_EQ(race.reasons,
            (std::vector<std::string>{"engineering: api", "engineering: cache", "deep/risky: race condition",
                                      "deep/risky: without breaking", "exploratory task"}));
}

// The typo decision first raises effort within a model (medium, then high), then moves to the next
// model at low. Effort need rises by 2 on each model step (9, 11, 13) and stays the same on effort
// steps. The race chain starts each new model at medium and adds 8 per model step (46, 54, 62).
TEST(Router, EscalationChains) {
  const config::Config cfg = builtInConfig();
  const RouteDecision typo = routeTask("Fix typo in README", emptyRepoSummary(), cfg);
  EXPECT_EQ(chain(typo, cfg, "tests"),
            (std::vector<std::string>{"cheap gpt-6-luna·medium 9", "cheap gpt-6-luna·high 9",
                                      "strong gpt-6.1-sol·low 11", "strong gpt-6.1-sol·medium 11",
                                      "strong gpt-6.1-sol·high 11", "max gpt-6-astra·low 13",
                                      "max gpt-6-astra·medium 13", "max gpt-6-astra·high 13"}));
  const RouteDecision race =
      routeTask("Investigate the race condition in the cache layer without breaking the public API",
                emptyRepoSummary(), cfg);
  EXPECT_EQ(chain(race, cfg, "reasoning"),
            (std::vector<std::string>{"routine gpt-6-luna·high 46", "strong gpt-6.1-sol·medium 54",
                                      "strong gpt-6.1-sol·high 54", "max gpt-6-astra·medium 62",
                                      "max gpt-6-astra·high 62"}));
  const auto first = escalate(typo, cfg, "tests");
  EXPECT_EQ(first->reasons.back(), "automatic effort escalation (tests)");
  // With effort forced to high, this model has no effort step left, so the next step is a model
  // change. Model need jumps to 60 while the score keeps the original 10.
  RouteDecision highLuna = typo;
  highLuna.effort = "high";
  const auto model = escalate(highLuna, cfg, "tests");
  EXPECT_EQ(model->modelNeed, 60);
  EXPECT_EQ(model->score, 10);
  EXPECT_EQ(model->reasons.back(), "automatic model escalation (tests)");

  // A stored decision with nothing but a tier and effort still escalates from default dimensions.
  const auto bare = escalate(Json{{"tier", "cheap"}, {"effort", "high"}}, cfg, "unknown");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->tier, "strong");
  EXPECT_EQ(bare->effortNeed, 45); // effort need 40 of the default dimensions + 5
  EXPECT_EQ(bare->modelNeed, 60);
}

// Numbers far outside int range read back as 0 rather than overflowing. This holds for decisions
// and repository summaries. An out-of-range stage number gives no number at all.
TEST(Router, StoredNumbersOutOfRangeReadAsTheirFallbacks) {
  const config::Config cfg = builtInConfig();
  const double huge = 1e300;
  const RouteDecision decision =
      RouteDecision::fromJson({{"tier", "cheap"}, {"effort", "high"}, {"score", huge}, {"modelNeed", -huge}});
  EXPECT_EQ(decision.score, 0);
  EXPECT_EQ(decision.modelNeed, 0);
  // Escalation carries the larger model need over; one beyond every score is the highest.
  const auto up = escalate(Json{{"tier", "cheap"}, {"effort", "high"}, {"modelNeed", huge}}, cfg, "tests");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->modelNeed, 100);

  // An in-range double such as 3.0 still converts to the integer 3.
  const RepoSummary summary = RepoSummary::fromJson({{"dirtyFiles", huge}, {"trackedFiles", 3.0}});
  EXPECT_EQ(summary.dirtyFiles, 0);
  EXPECT_EQ(summary.trackedFiles, 3);

  EXPECT_EQ(stageNumberOf(Json{{"number", huge}}), std::nullopt);
  // A digit run too long for an integer inside a stage name also gives nullopt rather than a
  // wrapped value.
  EXPECT_EQ(stageNumberOf(Json{{"name", "Stage 99999999999999999999999 — x"}}), std::nullopt);
}

// Stage routing starts from the ratings in the stage record. The action adjusts supplied values,
// not only missing ones: reasoning 75 on an edit stage reports 87, while risk, ambiguity and scope
// keep their given values. Mechanical and verification difficulty, which were not given, are
// filled in.
TEST(Router, StageRoutingFromStageNumbers) {
  const config::Config cfg = builtInConfig();
  const RouteDecision edit = routeStage(
      {{"action", "edit"}, {"reasoning", 75}, {"risk", 50}, {"ambiguity", 40}, {"scope", 40}}, cfg);
  EXPECT_EQ(dims(edit.dimensions), (std::vector<int>{87, 50, 40, 40, 45, 28}));
  EXPECT_EQ(edit.modelNeed, 50);
  EXPECT_EQ(edit.effortNeed, 53);
  EXPECT_EQ(edit.label(), "gpt-6.1-sol·medium");
  EXPECT_EQ(edit.tier, "strong");

  // With only complexity 60 given, reasoning becomes 60 and the rest come from the read action.
  // The reasons name the stage action, then four dimensions in the order reasoning, risk, scope,
  // ambiguity.
  const RouteDecision read = routeStage({{"action", "read"}, {"complexity", 60}}, cfg);
  EXPECT_EQ(dims(read.dimensions), (std::vector<int>{60, 6, 45, 22, 15, 20}));
  EXPECT_EQ(read.modelNeed, 30);
  EXPECT_EQ(read.effortNeed, 40);
  EXPECT_EQ(read.tier, "cheap");
  EXPECT_EQ(read.effort, "medium");
  EXPECT_EQ(read.reasons,
            (std::vector<std::string>{"stage read", "reasoning 60", "risk 6", "scope 22", "ambiguity 45"}));

  // 0 is a value, not a missing member; null is missing.
  EXPECT_EQ(routeStage({{"action", "edit"}, {"risk", 0}}, cfg).dimensions.risk, 0);
  EXPECT_EQ(routeStage({{"action", "edit"}, {"risk", nullptr}}, cfg).dimensions.risk, 20);
  // A verify stage yields verification difficulty 50, above read's 20 and edit's 28.
  const RouteDecision verify = routeStage({{"action", "verify"}, {"complexity", 50}}, cfg);
  EXPECT_EQ(dims(verify.dimensions), (std::vector<int>{50, 12, 35, 22, 47, 50}));
}

TEST(Router, ModeBiasAndNearestSupportedEffort) {
  // Model need 42 (routine in balanced) becomes strong in quality mode: dimensions chosen to give 42.
  const config::Config quality = builtInConfig("quality");
  const Json stage = {{"action", "other"},
                      {"reasoning", 60},
                      {"risk", 44},
                      {"ambiguity", 40},
                      {"scope", 30},
                      {"mechanical", 20},
                      {"verificationDifficulty", 20}};
  const RouteDecision balancedRoute = routeStage(stage, builtInConfig());
  ASSERT_EQ(balancedRoute.modelNeed, 42);
  EXPECT_EQ(balancedRoute.tier, "routine");
  EXPECT_EQ(routeStage(stage, quality).tier, "strong");

  const Json economyStage = {{"action", "other"},
                             {"reasoning", 49},
                             {"risk", 30},
                             {"ambiguity", 40},
                             {"scope", 30},
                             {"mechanical", 30},
                             {"verificationDifficulty", 30}};
  // The same effort need of 36 gives medium in balanced mode but low in economy mode, so the mode
  // also moves the effort choice.
  ASSERT_EQ(routeStage(economyStage, builtInConfig()).effortNeed, 36);
  EXPECT_EQ(routeStage(economyStage, builtInConfig()).effort, "medium");
  EXPECT_EQ(routeStage(economyStage, builtInConfig("economy")).effort, "low");

  // Supported efforts are rewritten on every model to test the nearest-effort choice. With only
  // medium available, the typo's low effort becomes medium.
  config::Config cfg = builtInConfig();
  for (auto& spec : cfg.models)
    spec.supportedEfforts = {"medium"};
  EXPECT_EQ(routeTask("Fix typo in README", emptyRepoSummary(), cfg).effort, "medium");
  for (auto& spec : cfg.models)
    spec.supportedEfforts = {"high", "low"};
  EXPECT_EQ(routeStage(economyStage, cfg).effort, "low"); // medium target: tie, the lower wins
  // An effort name the ladder does not know matches nothing, and the target medium is kept as it
  // is.
  for (auto& spec : cfg.models)
    spec.supportedEfforts = {"turbo"};
  EXPECT_EQ(routeStage(economyStage, cfg).effort, "medium");

  // The top of the ladder escalates to nothing.
  RouteDecision top = routeTask("Fix typo", emptyRepoSummary(), builtInConfig());
  // Only tier, model and effort are overwritten. max/gpt-6-astra/high is the last rung of both
  // chains above.
  top.tier = "max";
  top.model = "gpt-6-astra";
  top.effort = "high";
  EXPECT_FALSE(escalate(top, builtInConfig(), "reasoning").has_value());
}

// Repository signals add their reasons after the text reasons, in the order: large repository,
// uncommitted work, multi-language. hasTests adds no reason here.
TEST(Router, RepositorySignalsAndTextRules) {
  RepoSummary big = emptyRepoSummary();
  big.trackedFiles = 2500;
  big.dirtyFiles = 2;
  big.languages = {"Go", "Rust", "Python"};
  big.hasTests = true;
  const TaskScore s = scoreTask("Delete the old billing records", big);
  EXPECT_EQ(s.reasons,
            (std::vector<std::string>{"sensitive/destructive surface", "large repository",
                                      "pre-existing uncommitted work", "multi-language repository"}));
  EXPECT_EQ(s.dimensions.scope, 15 + 20 + 8);
  EXPECT_EQ(s.dimensions.risk, 10 + 25 + 8);
  EXPECT_EQ(s.dimensions.verificationDifficulty, 14);
  // Patterns match inside words and count once however often they match.
  const TaskScore inside = scoreTask("capital capital statement", emptyRepoSummary());
  // "state" is found inside "statement" and "api" inside "capital". "capital" appears twice but is
  // listed once, and state comes before api even though capital comes first in the text.
  EXPECT_EQ(inside.reasons, (std::vector<std::string>{"engineering: state", "engineering: api"}));
  // The long-description reason needs more than 450 characters: 451 triggers it, while 450 gives
  // no reasons at all.
  const TaskScore longTask = scoreTask(std::string(451, 'x'), emptyRepoSummary());
  EXPECT_EQ(longTask.reasons, (std::vector<std::string>{"long task description"}));
  EXPECT_EQ(scoreTask(std::string(450, 'x'), emptyRepoSummary()).reasons.size(), 0u);
}
