/*
 * Checks the explicit stage-plan pipeline. extractExplicitStagePlan finds numbered Stage headings
 * in a task. buildScoutTask folds the plan into the scout prompt. applyExplicitStagePlan merges a
 * scout's ratings into the user's stages. executionStepsForStages turns stages into execution
 * steps. reconcilePersistedExplicitPlan rebuilds a saved run whose steps disagree with its plan
 * and picks where to resume. A billing objective fixture read from the source tree drives the
 * worked examples, so its text and the expected values here must change together.
 */
#include "routing/stage_plan.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using namespace tovo::routing;

namespace {

// Dereferences readFile's result without a check, so the fixture must exist under TOVO_SOURCE_DIR.
std::string billingObjective() {
  return *readFile(std::string(TOVO_SOURCE_DIR) + "/tests/routing/fixtures/billing_objective.txt");
}

// Every extraction here uses an empty repository summary, so only the task text shapes the plan.
Json planOf(const std::string& task) {
  return extractExplicitStagePlan(task, emptyRepoSummary());
}

// dump() keeps strings quoted, which is why expected lists wrap strings in escaped quotes and show
// numbers and null bare. A missing key shows as <absent>, so null and missing stay distinct.
std::vector<std::string> fieldOf(const Json& list, const char* key) {
  std::vector<std::string> out;
  for (const Json& item : list)
    out.push_back(item.contains(key) ? item[key].dump() : "<absent>");
  return out;
}

// A step without a name contributes an empty string, which keeps positions aligned with the
// expected list.
std::vector<std::string> namesOf(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list)
    out.push_back(item.value("name", ""));
  return out;
}

// A scout stage with the given action and ratings.
Json scoutStage(const std::string& name, const std::string& action, int level) {
  // Every rating, complexity included, gets the same level, so a test varies a stage with one
  // number. The goal is the name followed by " goal".
  return {{"name", name},        {"goal", name + " goal"},
          {"action", action},    {"complexity", level},
          {"reasoning", level},  {"risk", level},
          {"ambiguity", level},  {"scope", level},
          {"mechanical", level}, {"verificationDifficulty", level}};
}

} // namespace

// Headings match regardless of case, leading hash marks or dash style, and are renamed to "Stage N
// — goal". Text before the first heading becomes sharedContext. Stages come out sorted by number,
// so "stage 3" written first ends up second.
TEST(ExtractExplicitStagePlan, HeadingRecognition) {
  const Json plan =
      planOf("Intro line\n\nstage 3: x\nbody of three\n### STAGE 1 – y\nStage 4 deploy\nmore\n");
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(plan["sharedContext"], "Intro line");
  ASSERT_EQ(plan["stages"].size(), 2u);
  const Json& one = plan["stages"][0];
  EXPECT_EQ(one["number"], 1);
  EXPECT_EQ(one["name"], "Stage 1 — y");
  EXPECT_EQ(one["goal"], "y");
  // "Stage 4 deploy" has no separator: it is text of the stage above it.
  EXPECT_EQ(one["sourceText"], "### STAGE 1 – y\nStage 4 deploy\nmore");
  EXPECT_EQ(plan["stages"][1]["sourceText"], "stage 3: x\nbody of three");
  // Each heading entry joins the normalised name and the goal with a colon, in sorted stage order.
  EXPECT_EQ(plan["headings"], Json::array({"Stage 1 — y: y", "Stage 3 — x: x"}));

  struct Case {
    const char* text;
    std::vector<std::string> goals; // empty: no plan
  };
  // The null cases show what prevents a plan: a single heading, a repeated number (02 reads as 2),
  // or headings spoiled by a missing separator, a spelled-out number, a dot separator or extra
  // words before the separator. Carriage returns split lines and goals are trimmed. Seven hash
  // marks make a line no heading, since a duplicate stage 1 would otherwise give no plan; one or
  // two marks after leading blanks are accepted.
  const Case cases[] = {
      {"Only one\nStage 1: alone\nmore", {}},
      {"Stage 2: a\nStage 02 - b", {}},
      {"Stage 1: a\nStage 2 deploy", {}},
      {"Stage 3 — three\nc\nStage 1: one\na\nStage 2 - two\nb", {"one", "two", "three"}},
      {"Stage 1:  Title \t\rbody\rStage 2\t—\tNext  ", {"Title", "Next"}},
      {"####### Stage 1: seven marks\nStage 1: a\nStage 2: b", {"a", "b"}},
      {"  #Stage 1:a\n\t## stage 2 -b", {"a", "b"}},
      {"Stage one: a\nStage 1. b\nStage 2 x: c", {}},
  };
  for (const auto& c : cases) {
    const Json p = planOf(c.text);
    if (c.goals.empty()) {
      EXPECT_TRUE(p.is_null()) << c.text;
      continue;
    }
    ASSERT_TRUE(p.is_object()) << c.text;
    EXPECT_EQ(p["stages"].size(), c.goals.size()) << c.text;
    // Bounded by both sizes, so a wrong stage count fails the size check above without indexing
    // past the end.
    for (size_t i = 0; i < c.goals.size() && i < p["stages"].size(); ++i) {
      EXPECT_EQ(p["stages"][i]["goal"], c.goals[i]) << c.text;
      EXPECT_EQ(p["stages"][i]["number"], i + 1) << c.text;
    }
  }
  // Sorted stages keep the text that follows their own heading.
  const Json sorted = planOf("Stage 3 — three\nc\nStage 1: one\na\nStage 2 - two\nb");
  EXPECT_EQ(
      fieldOf(sorted["stages"], "sourceText"),
      (std::vector<std::string>{"\"Stage 1: one\\na\"", "\"Stage 2 - two\\nb\"", "\"Stage 3 — three\\nc\""}));
  // The first heading opens the text, so sharedContext is an empty string rather than absent.
  EXPECT_EQ(sorted["sharedContext"], "");
}

// Lines of thousands of blanks and tabs must still parse. Blanks inside a goal stay, trailing
// blanks and tabs are trimmed, and a separator with nothing after it gives an empty goal. Blanks
// may also come before a heading and around its colon.
TEST(ExtractExplicitStagePlan, HeadingLinesFullOfBlanksStillParse) {
  const std::string blanks(6000, ' ');
  const std::string tabs(6000, '\t');
  const Json plan =
      planOf("Stage 1: a" + blanks + "b" + tabs + "\nStage 2 -" + blanks + "\nStage 3:" + blanks + "c" +
             blanks + "\n" + blanks + "Stage 4" + blanks + ":" + blanks + "d\n");
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(fieldOf(plan["stages"], "goal"),
            (std::vector<std::string>{"\"a" + blanks + "b\"", "\"\"", "\"c\"", "\"d\""}));
}

// Action and sourceMutationAllowed come from the stage name and body read together. A verify word
// in the name gives verify, but "Verification of" gives edit. A read-only hint gives read and
// forbids edits, yet a temporary database turns a read-only audit into verify while edits stay
// forbidden. "No code changes" forbids source mutation and gives read even for a build stage.
TEST(ExtractExplicitStagePlan, InfersActionsAndSourceMutation) {
  struct Case {
    const char* label;
    const char* body;
    const char* action;
    bool sourceMutationAllowed;
  };
  const Case cases[] = {
      {"Check migrations", "Run the tests and do not modify the source.", "verify", false},
      {"Verify deployment", "Look at the logs.", "verify", true},
      {"Verification of X", "Look at the logs.", "edit", true},
      {"Full test suite", "", "verify", true},
      {"Regression and API review", "", "verify", true},
      {"Baseline and upgrade map", "", "read", false},
      {"Survey", "Inspect the current baseline.", "read", false},
      {"Audit", "Read-only audit of the logs.", "read", false},
      {"Audit", "Read-only. Use a temporary sqlite database for the checks.", "verify", false},
      {"Build the feature", "No code changes outside src/.", "read", false},
      {"Build the feature", "Add the endpoint.", "edit", true},
  };
  for (const auto& c : cases) {
    // A second stage is appended because a lone heading does not form a plan.
    const std::string text =
        std::string("Stage 1: ") + c.label + "\n" + c.body + "\nStage 2: Other\nAdd more.";
    const Json p = planOf(text);
    ASSERT_TRUE(p.is_object()) << text;
    const Json& stage = p["stages"][0];
    EXPECT_EQ(stage["action"], c.action) << text;
    EXPECT_EQ(stage["sourceMutationAllowed"], c.sourceMutationAllowed) << text;
    // Every stage inferred as verify carries verification difficulty of at least 55.
    if (stage["action"] == "verify") {
      EXPECT_GE(stage["verificationDifficulty"].get<int>(), 55) << text;
    }
    EXPECT_EQ(stage["explicit"], true);
  }
}

// Writable verification is detected from a run, execute or rerun verb followed by a test or check
// word, or from words about sandboxes, installs or temporary directories. The verb and tool word
// may be split by other words, but not by a sentence end or by 130 characters of filler. "Running"
// and "runner" do not count as the verb. The name and body are read as one text, so "Run" plus
// "tests" counts.
TEST(StageRequiresWritableVerification, PatternsAndNearForm) {
  struct Case {
    const char* name;
    const char* body;
    bool writable;
  };
  const std::string far = "Run " + std::string(130, 'x') + " tests";
  const Case cases[] = {
      {"Check", "Run the full test suite", true},
      {"Check", "execute  pytest", true},
      {"Check", "rerun lint", true},
      {"Check", "A writable execution sandbox is needed", true},
      {"Check", "Install missing dependencies first", true},
      {"Check", "Uses temporary directories", true},
      {"Check", "Run a careful, slow look at every build", true},
      {"Run", "tests", true}, // the name and the text are read as one
      {"Check", "Run the thing. Then tests", false},
      {"Check", far.c_str(), false},
      {"Running tests", "", false},
      {"Check", "the runner tests", false},
      {"Check", "Read the design notes", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stageRequiresWritableVerification(c.name, c.body), c.writable) << c.name << " / " << c.body;
  }
  // The body argument can be omitted; the name alone is then checked.
  EXPECT_TRUE(stageRequiresWritableVerification("Run the tests"));
}

// Without a plan, the task is returned unchanged. With a plan, the shared context comes first,
// then the fixed stage banner, then one "Name: goal" entry per stage, separated by blank lines.
// When sharedContext is empty the banner starts the text, and the task "x" does not appear.
TEST(BuildScoutTask, SummarisesThePlan) {
  EXPECT_EQ(buildScoutTask("just a task", nullptr), "just a task");
  const Json plan = planOf(billingObjective());
  EXPECT_EQ(
      buildScoutTask(billingObjective(), plan),
      "Continue the billing service. Before modifying anything, run the test suite and record the git state."
      "\n\nUSER-DEFINED PRODUCT STAGES (immutable boundaries; score each stage locally and do not merge, "
      "truncate or renumber):"
      "\n\n- Stage 1 — Baseline and upgrade map: Baseline and upgrade map"
      "\n\n- Stage 2 — Migrate the database schema: Migrate the database schema"
      "\n\n- Stage 3 — Final regression review: Final regression review");
  EXPECT_EQ(buildScoutTask("x", planOf("Stage 1: a\nStage 2: b")),
            "USER-DEFINED PRODUCT STAGES (immutable boundaries; score each stage locally and do not merge, "
            "truncate "
            "or renumber):\n\n- Stage 1 — a: a\n\n- Stage 2 — b: b");
}

// Scout ratings reach the plan's stages even though the scout's first stage is named "other". Each
// local rating moves toward the scout value by at most 18: complexity 40 toward 80 gives 58, and
// mechanical 40 toward 0 gives 22. Smaller gaps move only part of the way: reasoning 40 toward 50
// gives 46, and mechanical 40 toward 30 gives 36. Risk 40 is not lowered toward 30. The local name
// and action are kept.
TEST(ApplyExplicitStagePlan, BoundedAssessments) {
  Json local = {{"number", 1},
                {"name", "Stage 1 — a"},
                {"goal", "a"},
                {"action", "edit"},
                {"complexity", 40},
                {"reasoning", 40},
                {"risk", 40},
                {"ambiguity", 40},
                {"scope", 40},
                {"mechanical", 40},
                {"verificationDifficulty", 40},
                {"sourceMutationAllowed", true},
                {"sourceText", "Stage 1: a"},
                {"explicit", true}};
  Json second = local;
  second["number"] = 2;
  second["name"] = "Stage 2 — b";
  const Json plan = {{"sharedContext", ""}, {"stages", {local, second}}, {"headings", {"h1", "h2"}}};

  const Json scout = {{"summary", "scout's own"},
                      {"complexity", 50},
                      {"stages",
                       {{{"name", "other"},
                         {"action", "read"},
                         {"complexity", 80},
                         {"reasoning", 50},
                         {"risk", 30},
                         {"ambiguity", 100},
                         {"scope", "x"},
                         {"mechanical", 30},
                         {"verificationDifficulty", 42.5}},
                        {{"complexity", 40}, {"mechanical", 0}}}},
                      {"successCriteria", {"c"}}};
  const Json applied = applyExplicitStagePlan(scout, plan);
  EXPECT_EQ(applied["summary"],
            "Explicit 2-stage user plan preserved. Tovo will execute each numbered product stage "
            "as an immutable boundary and use the scout's stage-local risk assessment for "
            "routing.");
  // Top-level scout fields other than summary and stages pass through unchanged.
  EXPECT_EQ(applied["complexity"], 50);
  EXPECT_EQ(applied["successCriteria"], Json::array({"c"}));
  const Json& a = applied["stages"][0];
  EXPECT_EQ(a["name"], "Stage 1 — a");
  EXPECT_EQ(a["action"], "edit");
  EXPECT_EQ(a["complexity"], 58); // raised by at most 18
  EXPECT_EQ(a["reasoning"], 46);  // part of the way
  EXPECT_EQ(a["risk"], 40);       // a lower scout value never lowers
  EXPECT_EQ(a["ambiguity"], 58);
  EXPECT_EQ(a["scope"], 40); // a non-number counts as 0
  EXPECT_EQ(a["mechanical"], 36);
  EXPECT_EQ(a["verificationDifficulty"], 42); // 42.5 is clamped to 43 first
  EXPECT_EQ(a["assessmentSource"], "scout+local-stage-analysis");
  EXPECT_EQ(applied["stages"][1]["mechanical"], 22); // lowered by at most 18
  EXPECT_EQ(applied["stages"][1]["complexity"], 40);

  Json oneStage = scout;
  oneStage["stages"].erase(1);
  // With one scout stage for a two-stage plan, no scout ratings are applied: both stages keep
  // their local values and are marked as local-only.
  const Json unmatched = applyExplicitStagePlan(oneStage, plan);
  for (const Json& stage : unmatched["stages"]) {
    EXPECT_EQ(stage["assessmentSource"], "local-stage-analysis");
    EXPECT_EQ(stage["complexity"], 40);
  }
  // A null plan returns the scout unchanged.
  EXPECT_EQ(applyExplicitStagePlan(scout, nullptr), scout);
}

// With the continuation-baseline flag set, a preflight verify step built from sharedContext comes
// first. Stage 2, the only edit, is followed by a verification step that inherits its stage number
// and source-mutation permission. The read and verify stages stay single steps that may not change
// source.
TEST(ExecutionStepsForStages, WorkedExampleWithContinuationBaseline) {
  const std::string task = billingObjective();
  const Json plan = planOf(task);
  ASSERT_TRUE(plan.is_object());
  const Json scout = applyExplicitStagePlan(Json{{"summary", "s"}, {"stages", Json::array()}}, plan);
  const Json steps =
      executionStepsForStages(scout["stages"], {plan["sharedContext"].get<std::string>(), true});

  EXPECT_EQ(namesOf(steps),
            (std::vector<std::string>{"Continuation baseline", "Stage 1 — Baseline and upgrade map",
                                      "Stage 2 — Migrate the database schema",
                                      "Stage 2 — Migrate the database schema · Verification",
                                      "Stage 3 — Final regression review"}));
  EXPECT_EQ(fieldOf(steps, "action"),
            (std::vector<std::string>{"\"verify\"", "\"read\"", "\"edit\"", "\"verify\"", "\"verify\""}));
  EXPECT_EQ(fieldOf(steps, "phase"),
            (std::vector<std::string>{"\"preflight\"", "\"work\"", "\"work\"", "\"verify\"", "\"work\""}));
  EXPECT_EQ(fieldOf(steps, "productStageNumber"), (std::vector<std::string>{"null", "1", "2", "2", "3"}));
  EXPECT_EQ(fieldOf(steps, "sourceMutationAllowed"),
            (std::vector<std::string>{"false", "false", "true", "true", "false"}));
  EXPECT_EQ(fieldOf(steps, "internalVerification"),
            (std::vector<std::string>{"<absent>", "<absent>", "<absent>", "true", "<absent>"}));
  // complexity, reasoning, risk, ambiguity, scope, mechanical, verificationDifficulty
  const std::vector<std::vector<int>> values = {{18, 15, 10, 8, 18, 70, 55},
                                                {18, 30, 10, 15, 20, 18, 18},
                                                {47, 74, 55, 25, 30, 14, 18},
                                                {31, 46, 40, 14, 20, 55, 42},
                                                {28, 41, 20, 32, 15, 20, 55}};
  const char* keys[] = {
      "complexity", "reasoning", "risk", "ambiguity", "scope", "mechanical", "verificationDifficulty"};
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t k = 0; k < 7; ++k)
      EXPECT_EQ(steps[i][keys[k]], values[i][k]) << steps[i]["name"] << " " << keys[k];
  }
  const Json& baseline = steps[0];
  EXPECT_EQ(baseline["goal"],
            "Inspect the current repository before edits, record Git state, run the existing test "
            "suite where available, and establish the continuation baseline without changing "
            "production behaviour.");
  EXPECT_EQ(baseline["sourceText"], plan["sharedContext"]);
  EXPECT_EQ(baseline["preflight"], true);
  EXPECT_EQ(baseline["productStageName"], "Continuation baseline");
  const Json& verification = steps[3];
  EXPECT_EQ(verification["goal"],
            "Verify the completed work for Stage 2 — Migrate the database schema. Run relevant "
            "tests/checks, adversarially validate the changed behaviour and preserve the "
            "stage's compatibility contract.");
  EXPECT_EQ(verification["productStageName"], "Stage 2 — Migrate the database schema");
  // For explicit stages, the verification step carries null productStages and no phase affinity.
  EXPECT_EQ(verification["productStages"], nullptr);
  EXPECT_EQ(verification["phaseAffinity"], false);
  // Boundaries are preserved by default when the stages are explicit; no baseline without a request.
  EXPECT_EQ(namesOf(executionStepsForStages(scout["stages"])).size(), 4u);
}

// B and C, two consecutive edits, are merged into one implementation phase named first → last.
// Complexity is the maximum (61), scope the maximum plus 4 for two stages, and mechanical the mean
// of 40 and 61 rounded up. Read and verify stages stay alone. Here only E, the final edit, is
// followed by a verification step.
TEST(ExecutionStepsForStages, ScoutPlanGroupsConnectedEdits) {
  const Json stages = {scoutStage("A", "read", 30), scoutStage("B", "edit", 40), scoutStage("C", "edit", 61),
                       scoutStage("D", "verify", 50), scoutStage("E", "edit", 20)};
  const Json steps = executionStepsForStages(stages);
  EXPECT_EQ(namesOf(steps),
            (std::vector<std::string>{"A", "Implementation phase — B → C", "D", "E", "E · Verification"}));
  EXPECT_EQ(fieldOf(steps, "phase"),
            (std::vector<std::string>{"\"work\"", "\"work\"", "\"work\"", "\"work\"", "\"verify\""}));
  const Json& phase = steps[1];
  EXPECT_EQ(phase["goal"],
            "Implement 2 connected product stages in one continuous provider turn, in order, while "
            "preserving each stage's contract and backwards compatibility.");
  EXPECT_EQ(phase["action"], "edit");
  EXPECT_EQ(phase["complexity"], 61);
  EXPECT_EQ(phase["scope"], 65);      // the maximum + 4
  EXPECT_EQ(phase["mechanical"], 51); // 50.5 rounded up
  // Scout stages carry no sourceText, so each member contributes its name and goal, separated by a
  // blank line between members.
  EXPECT_EQ(phase["sourceText"], "B\nB goal\n\nC\nC goal");
  EXPECT_EQ(phase["phaseAffinity"], true);
  EXPECT_EQ(phase["explicit"], false);
  EXPECT_EQ(phase["productStageName"], "Implementation phase (2 product stages)");
  EXPECT_EQ(phase["productStageNumber"], nullptr);
  // Member entries keep name, number, goal and sourceText; numbers are null because scout stages
  // have none.
  EXPECT_EQ(phase["productStages"],
            Json::parse(R"([{"name":"B","number":null,"goal":"B goal","sourceText":""},
                            {"name":"C","number":null,"goal":"C goal","sourceText":""}])"));
  const Json& single = steps[3];
  EXPECT_EQ(single["goal"], "E goal");
  EXPECT_EQ(single["productStageName"], "E");
  EXPECT_EQ(single["phaseAffinity"], false);
  EXPECT_EQ(single["sourceText"], "E\nE goal");
  EXPECT_EQ(steps[4]["productStages"], single["productStages"]);
  EXPECT_EQ(steps[4]["sourceText"], "E\nE goal");

  // Three edits and nothing after them: one phase, scope + 8, then its verification.
  const Json edits = {scoutStage("X", "edit", 50), scoutStage("Y", "edit", 95), scoutStage("Z", "edit", 10)};
  // With three members the scope bonus is 8: 95 + 8 is capped at 100, and the lower set gives 30 +
  // 8 = 38.
  const Json three = executionStepsForStages(edits);
  ASSERT_EQ(three.size(), 2u);
  EXPECT_EQ(three[0]["scope"], 100); // 95 + 8, at most 100
  EXPECT_EQ(three[0]["name"], "Implementation phase — X → Z");
  EXPECT_EQ(three[1]["name"], "Implementation phase — X → Z · Verification");
  EXPECT_EQ(three[1]["productStageName"], "Implementation phase (3 product stages)");
  EXPECT_EQ(three[1]["phaseAffinity"], true);
  EXPECT_EQ(three[1]["productStages"].size(), 3u);
  const Json low = {scoutStage("X", "edit", 10), scoutStage("Y", "edit", 20), scoutStage("Z", "edit", 30)};
  EXPECT_EQ(executionStepsForStages(low)[0]["scope"], 38);
}

// productStageNumber is used before number unless it is null, and productStageName before name. A
// plain string is parsed as a heading. "Stage" must stand as its own word, so "Backstage 3" gives
// nothing. A bare number is not read as a stage number.
TEST(StageNumberOf, RecordsNamesAndStrings) {
  EXPECT_EQ(stageNumberOf(Json{{"productStageNumber", 4}, {"number", 2}}), 4);
  EXPECT_EQ(stageNumberOf(Json{{"productStageNumber", nullptr}, {"number", 2}}), 2);
  EXPECT_EQ(stageNumberOf(Json{{"productStageName", "Stage 7 — x"}, {"name", "Stage 8 — y"}}), 7);
  EXPECT_EQ(stageNumberOf(Json{{"name", "stage 12: y"}}), 12);
  EXPECT_EQ(stageNumberOf(Json("Stage 3 — Final")), 3);
  EXPECT_EQ(stageNumberOf(Json{{"name", "Continuation baseline"}}), std::nullopt);
  EXPECT_EQ(stageNumberOf(Json("Backstage 3")), std::nullopt);
  EXPECT_EQ(stageNumberOf(Json(5)), std::nullopt);
}

namespace {

// The saved state of the repair example: work steps for stages 1-3 without stage 2's
// verification step, paused before stage 2 with stage 1 complete.
Json brokenSavedState() {
  const std::string task = billingObjective();
  const Json plan = planOf(task);
  const Json scout = applyExplicitStagePlan(Json{{"summary", "s"}, {"stages", Json::array()}}, plan);
  Json steps = Json::array();
  // Steps are copied straight from the scout stages, with no baseline and no verification step, so
  // the list disagrees with what executionStepsForStages would build.
  for (const Json& stage : scout["stages"]) {
    Json step = stage;
    step["productStageName"] = stage["name"];
    step["productStageNumber"] = stage["number"];
    step["phase"] = "work";
    steps.push_back(step);
  }
  const std::string first = plan["stages"][0]["name"];
  // nextIndex 1 points at stage 2 in this three-step list. Stage 1 is recorded both as completed
  // and in results.
  return {{"runId", "r1"},
          {"status", "paused"},
          {"task", task},
          {"scout", scout},
          {"executionStages", steps},
          {"explicitPlan", plan},
          {"nextIndex", 1},
          {"completedProductStages", {first}},
          {"results",
           {{{"stage", first}, {"productStage", first}, {"summary", "done"}, {"status", "completed"}}}}};
}

} // namespace

// The rebuild grows three steps to five. The target stage comes from the old next step (stage 2),
// and nextIndex moves to that stage's first step in the new list: index 2, past the baseline and
// stage 1. Scout stages are rebuilt too, so stage 2's reasoning is the 74 of the worked example.
TEST(ReconcilePersistedExplicitPlan, RepairsWithoutRepeatingCompletedStages) {
  const Json saved = brokenSavedState();
  const PlanReconciliation r = reconcilePersistedExplicitPlan(saved, emptyRepoSummary());
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.fromSteps, 3);
  EXPECT_EQ(r.toSteps, 5);
  EXPECT_EQ(r.targetStageNumber, 2);
  EXPECT_EQ(r.explicitPlan, planOf(saved["task"]));
  EXPECT_EQ(namesOf(r.state["executionStages"]),
            (std::vector<std::string>{"Continuation baseline", "Stage 1 — Baseline and upgrade map",
                                      "Stage 2 — Migrate the database schema",
                                      "Stage 2 — Migrate the database schema · Verification",
                                      "Stage 3 — Final regression review"}));
  EXPECT_EQ(r.state["nextIndex"], 2);
  EXPECT_EQ(r.state["runId"], "r1");
  EXPECT_EQ(r.state["scout"]["stages"][1]["assessmentSource"], "scout+local-stage-analysis");
  EXPECT_EQ(r.state["scout"]["stages"][1]["reasoning"], 74);

  // The repaired state is healthy: a second pass leaves it alone.
  const PlanReconciliation again = reconcilePersistedExplicitPlan(r.state, emptyRepoSummary());
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.state, r.state);
  EXPECT_EQ(again.explicitPlan, r.explicitPlan);
}

TEST(ReconcilePersistedExplicitPlan, ChoosesTheNextStepFromProgress) {
  // No progress, paused at stage 1: the old next step's stage decides, so stage 1 is next.
  Json fresh = brokenSavedState();
  fresh["nextIndex"] = 0;
  fresh["completedProductStages"] = Json::array();
  fresh["results"] = Json::array();
  // Index 1 is stage 1's own step, so the baseline is not resumed.
  EXPECT_EQ(reconcilePersistedExplicitPlan(fresh, emptyRepoSummary()).state["nextIndex"], 1);

  // The old next step's stage is already complete: skip the baseline and every completed stage.
  Json done = brokenSavedState();
  done["nextIndex"] = 0;
  done["completedProductStages"] = Json::array();
  // A result with productStage counts as complete, and so does one with stage and status
  // completed; stage 3's failed result does not count. Stages match by number, since "Stage 1 — x"
  // differs from the fixture's name. So nextIndex 4 lands on stage 3's step.
  done["results"] = Json::parse(R"([{"productStage":"Stage 1 — x"},
                                     {"stage":"Stage 2 — y","status":"completed"},
                                     {"stage":"Stage 3 — z","status":"failed"}])");
  const PlanReconciliation r = reconcilePersistedExplicitPlan(done, emptyRepoSummary());
  EXPECT_EQ(r.targetStageNumber, 1);
  EXPECT_EQ(r.state["nextIndex"], 4);

  // Everything complete: the end of the list.
  done["results"].push_back({{"productStage", "Stage 3 — z"}});
  // Index 5 equals the step count, one past the last step.
  EXPECT_EQ(reconcilePersistedExplicitPlan(done, emptyRepoSummary()).state["nextIndex"], 5);

  // Paused on a verification step: the repaired list resumes at the same kind of step.
  Json verifying = brokenSavedState();
  // Old step 1 (stage 2) is marked as a verification step, so resuming lands on stage 2's
  // verification step at index 3.
  verifying["executionStages"][1]["phase"] = "verify";
  verifying["executionStages"][1]["internalVerification"] = true;
  EXPECT_EQ(reconcilePersistedExplicitPlan(verifying, emptyRepoSummary()).state["nextIndex"], 3);
}

// Without a task, or with a task that has no numbered stages, the state comes back unchanged with
// a null plan.
TEST(ReconcilePersistedExplicitPlan, UnchangedOrRecovered) {
  const Json noTask = {{"executionStages", Json::array()}};
  const PlanReconciliation a = reconcilePersistedExplicitPlan(noTask, emptyRepoSummary());
  EXPECT_FALSE(a.changed);
  EXPECT_EQ(a.state, noTask);
  EXPECT_TRUE(a.explicitPlan.is_null());

  const Json noPlan = {{"task", "Fix the typo"}, {"nextIndex", 3}};
  EXPECT_FALSE(reconcilePersistedExplicitPlan(noPlan, emptyRepoSummary()).changed);

  // A saved run planned before the user numbered stages: rebuilt, scout recovered.
  Json early = brokenSavedState();
  early.erase("scout");
  early["explicitPlan"] = nullptr;
  early["executionStages"] = Json::array({scoutStage("Whole job", "edit", 50)});
  early["nextIndex"] = 0;
  early["completedProductStages"] = Json::array();
  early["results"] = Json::array();
  // One old step and no scout. The target stage is null because the step has no stage number.
  // nextIndex stays 0, so the rebuilt list starts at the baseline. The scout is regenerated from
  // local analysis, and its top-level complexity 47 and risk 55 match stage 2, the highest-rated
  // stage.
  const PlanReconciliation r = reconcilePersistedExplicitPlan(early, emptyRepoSummary());
  ASSERT_TRUE(r.changed);
  EXPECT_EQ(r.fromSteps, 1);
  EXPECT_EQ(r.toSteps, 5);
  EXPECT_TRUE(r.targetStageNumber.is_null());
  EXPECT_EQ(r.state["nextIndex"], 0);
  const Json& scout = r.state["scout"];
  EXPECT_TRUE(startsWith(scout["summary"].get<std::string>(), "Explicit 3-stage user plan preserved."));
  EXPECT_EQ(scout["complexity"], 47);
  EXPECT_EQ(scout["risk"], 55);
  EXPECT_EQ(scout["requiresDeepReasoning"], true);
  EXPECT_EQ(scout["successCriteria"], Json::array());
  EXPECT_EQ(scout["stages"][0]["assessmentSource"], "scout+local-stage-analysis");
}
