/*
 * Tests the run receipt and the continuation handoff. A ledger written under a test clock feeds
 * writeRunReceipt, whose JSON payload, JSON file and Markdown report are checked field by field
 * and searched for leaked objective or summary text. A paused RunState feeds writeHandoff, whose
 * record, resume prompt and Markdown document are checked in a Git project, outside Git, and on
 * clean, detached, corrupt and refused repositories. Tests that fix the clock reset it before
 * their expectations run.
 */
#include "config/paths.hpp"
#include "engine/handoff.hpp"
#include "engine/receipt.hpp"
#include "records/ledger.hpp"
#include "records/run_state.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tovo::engine {
namespace {

using namespace records;

using test::TempDir;

// The two marker phrases are searched for later to prove the objective appears only as the
// payload's task and the agent summary appears nowhere.
const std::string OBJECTIVE = "Add a CSV export to the reports page (secret-objective-text)";
const std::string SUMMARY = "Implemented exportCsv() in src/reports.js (agent-summary-text)";

// Builds provider usage with a 5-hour primary window at `remaining` percent, where used is 100 -
// remaining (80.4 gives 19.6), and a weekly window at 90 percent; resetsAt stays null unless
// given.
Json usageWith(double remaining, const char* resetsAt = nullptr) {
  Json w = {{"slot", "primary"},
            {"label", "5-hour"},
            {"durationMinutes", 300},
            {"usedPercent", 100 - remaining},
            {"remainingPercent", remaining},
            {"resetsAt", resetsAt ? Json(resetsAt) : Json()},
            {"resetAfterSeconds", nullptr}};
  // The weekly window starts as a copy of the 5-hour one, and only the fields that differ are
  // overwritten.
  Json weekly = w;
  weekly["slot"] = "secondary";
  weekly["label"] = "Weekly";
  weekly["durationMinutes"] = 10080;
  weekly["remainingPercent"] = 90;
  weekly["resetsAt"] = nullptr;
  return {{"provider", "codex"},
          {"source", "codex-app-server"},
          {"available", true},
          {"windows", {w, weekly}},
          {"credits", {{"hasCredits", true}, {"unlimited", false}, {"balance", "12.5"}}}};
}

// One "run" ledger entry for a Build turn; passing null usage models a turn that reported no token
// counts.
Json turn(const char* model, const char* effort, Json usage) {
  return {{"kind", "run"},
          {"provider", "codex"},
          {"stage", "Build"},
          {"model", model},
          {"effort", effort},
          {"message", "Attempt 1, exit 0"},
          {"usage", std::move(usage)},
          {"estimatedCredits", 1.5}};
}

// A run with a forecast, three turns (one without usage), another run's lines interleaved.
std::vector<Json> writeLedger(const std::string& cwd, std::int64_t& now) {
  // Two handles on the same ledger file with different run ids, so both runs' lines interleave in
  // one file.
  Ledger mine(config::ledgerPath(cwd), "run-1");
  Ledger other(config::ledgerPath(cwd), "run-2");
  mine.add({{"kind", "run_start"}, {"task", OBJECTIVE}, {"mode", "automatic"}, {"provider", "codex"}});
  // The start entry takes the initial clock value and completion comes after +1000 and +60000 ms,
  // so the receipt spans 61 seconds.
  now += 1000;
  other.add({{"kind", "run_start"}, {"task", "other"}});
  // This other run's turn carries 999999 input tokens; if it leaked into run-1's totals the
  // expected input of 4000 would fail.
  other.add(turn("gpt-x", "low", {{"input_tokens", 999999}}));
  mine.add(turn("gpt-6-luna", "medium",
                {{"input_tokens", 1000},
                 {"cached_input_tokens", 400},
                 {"output_tokens", 200},
                 {"reasoning_output_tokens", 50}}));
  // A turn without usage still counts toward the three turns but adds no tokens, and its
  // model·effort repeats the previous one, so the route does not grow.
  mine.add(turn("gpt-6-luna", "medium", nullptr));
  mine.add({{"kind", "stage_complete"}, {"stage", "Build"}, {"message", SUMMARY}});
  // The cached count "n/a" is not a number, so the cached total stays at the first turn's 400.
  mine.add(turn("gpt-6.1-sol", "high",
                {{"input_tokens", 3000}, {"cached_input_tokens", "n/a"}, {"output_tokens", 700}}));
  now += 60000;
  mine.add({{"kind", "run_complete"}, {"task", OBJECTIVE}});
  return mine.read();
}

TEST(ReceiptTest, PayloadAndMarkdownFromARealisticRun) {
  TempDir dir;
  // The lambda captures `now` by reference, so writeLedger's increments move the clock the ledger
  // stamps with.
  std::int64_t now = 1791378610123;
  setClockForTesting([&] { return now; });
  const auto entries = writeLedger(dir.path(), now);
  // Passed through to the payload unchanged; its repair cycles, retries and residual risk also
  // appear in the Markdown.
  const Json quality = {{"qualityGatePassed", true},
                        {"repairCycles", 1},
                        {"retries", 2},
                        {"retryCauses", {{"evidence_collection", 2}}},
                        {"residualRisk", "low"}};
  // The forecast's "planned" holds the agent summary; the expected payload's forecast has no such
  // key and a null highCredits.
  const Json receipt = writeRunReceipt(
      dir.path(),
      {{"runId", "run-1"},
       {"provider", "codex"},
       {"task", OBJECTIVE},
       {"entries", entries},
       {"usageBefore", usageWith(80.4)},
       {"usageAfter", usageWith(71)},
       {"forecast",
        {{"expectedCredits", 4.5}, {"lowCredits", 3}, {"confidenceLabel", "MEDIUM"}, {"planned", SUMMARY}}},
       {"quality", quality},
       {"estimatedCredits", 4.25},
       {"providerCostUsd", 0.01234}});
  resetClockForTesting();

  const Json& p = receipt["payload"];
  // Totals traced from the ledger: input 1000+3000=4000, cached 400, output 200+700=900, reasoning
  // 50, non-cached 4000-400=3600. Three turns are run-1's "run" entries, and the route lists each
  // change of model·effort, giving one switch.
  const Json expected = Json::parse(R"({
    "schema": "tovo.run.receipt.v1", "runId": "run-1", "provider": "codex", "task": null,
    "startedAt": "2026-10-07T13:10:10.123Z", "completedAt": "2026-10-07T13:11:11.123Z", "turns": 3,
    "route": ["gpt-6-luna·medium", "gpt-6.1-sol·high"], "modelSwitches": 1,
    "tokens": {"input": 4000, "cachedInput": 400, "output": 900, "reasoningOutput": 50, "nonCachedInput": 3600},
    "allowance": {"startRemainingPercent": 80.4, "endRemainingPercent": 71, "consumedPercentagePoints": null},
    "forecast": {"expectedCredits": 4.5, "lowCredits": 3, "highCredits": null, "confidenceLabel": "MEDIUM"},
    "actual": {"estimatedCreditEquivalent": 4.25, "providerCostUsd": 0.01234},
    "quality": null})");
  // These three fields are checked separately below: task by value, quality as the object passed
  // in, and the consumed points within a tolerance, since 80.4-71 is not exactly 9.4 in floating
  // point.
  Json comparable = p;
  comparable["task"] = nullptr;
  comparable["quality"] = nullptr;
  comparable["allowance"]["consumedPercentagePoints"] = nullptr;
  EXPECT_EQ(comparable, expected) << p.dump(2);
  EXPECT_EQ(p["task"], OBJECTIVE);
  EXPECT_EQ(p["quality"], quality);
  EXPECT_NEAR(p["allowance"]["consumedPercentagePoints"].get<double>(), 9.4, 1e-9);

  // The JSON goes to a per-run file named by the run id, while the Markdown is a single RECEIPT.md
  // at the data folder's top.
  const std::string jsonPath = dir.file(".fernwhisk/receipts/run-1.json");
  const std::string mdPath = dir.file(".fernwhisk/RECEIPT.md");
  EXPECT_EQ(receipt["jsonPath"], jsonPath);
  EXPECT_EQ(receipt["path"], mdPath);
  // The written JSON file is exactly the dumpFile form of the payload.
  EXPECT_EQ(*readFile(jsonPath), dumpFile(p));

  // The objective is the payload's `task` and nothing more: no agent summary, prompt or forecast
  // plan text is copied anywhere, and the report itself names neither.
  Json withoutTask = p;
  // With task erased, the marker search covers every other payload field.
  withoutTask.erase("task");
  EXPECT_FALSE(contains(withoutTask.dump(), "secret-objective-text"));
  EXPECT_FALSE(contains(*readFile(jsonPath), "agent-summary-text"));
  const std::string md = *readFile(mdPath);
  EXPECT_FALSE(contains(md, "secret-objective-text"));
  EXPECT_FALSE(contains(md, "agent-summary-text"));

  // The report rounds percentages to whole numbers (80.4 to 80, 9.4 to 9), prints credits with
  // three decimals (4.5 to 4.500) and cost with four (0.01234 to $0.0123).
  EXPECT_EQ(md, R"(# Tovo run receipt

Run ID: run-1
Provider: codex
Started: 2026-10-07T13:10:10.123Z
Completed: 2026-10-07T13:11:11.123Z

## Execution

- Provider turns: 3
- Intelligence route: gpt-6-luna·medium → gpt-6.1-sol·high
- Model/intelligence changes: 1
- Input tokens: 4000
- Cached input tokens: 400
- Non-cached input tokens: 3600
- Output tokens: 900
- Reasoning output tokens: 50

## Capacity

- Start limiting-window capacity: 80% remaining
- End limiting-window capacity: 71% remaining
- Observed allowance movement: 9 percentage points

Provider allowance percentages and Tovo credit-equivalent estimates are different measurements and are not interchangeable.

## Quality control

- Repair cycles: 1
- Verification retries: 2
- Residual risk: low

## Forecast and actual

- Forecast: 4.500 credit-equivalent
- Actual measured estimate: 4.250 credit-equivalent
- Provider-reported cost: $0.0123 USD

This receipt is local Tovo metadata. It does not copy project source files.
)");
}

// A run with no entries, usage, forecast or quality: the payload holds nulls, an empty route and
// zero switches, and the Markdown reads "unavailable", zero repair cycles and "unknown" risk.
TEST(ReceiptTest, MissingTelemetryForecastAndQualityReadUnavailable) {
  TempDir dir;
  const Json receipt =
      writeRunReceipt(dir.path(), {{"runId", "legacy"}, {"provider", "codex"}, {"entries", Json::array()}});
  const Json& p = receipt["payload"];
  EXPECT_TRUE(p["forecast"].is_null());
  EXPECT_TRUE(p["startedAt"].is_null());
  EXPECT_EQ(p["route"], Json::array());
  EXPECT_EQ(p["modelSwitches"], 0);
  for (const char* key : {"startRemainingPercent", "endRemainingPercent", "consumedPercentagePoints"})
    EXPECT_TRUE(p["allowance"][key].is_null()) << key;
  const std::string md = *readFile(receipt["path"].get<std::string>());
  for (const char* line :
       {"- Start limiting-window capacity: unavailable", "- End limiting-window capacity: unavailable",
        "- Observed allowance movement: unavailable", "- Forecast: unavailable",
        "- Intelligence route: unavailable", "Started: unavailable", "- Repair cycles: 0",
        "- Residual risk: unknown", "- Provider-reported cost: unavailable"})
    EXPECT_TRUE(contains(md, line)) << line;
}

// Paused at index 1, so the next step is "Build step". Its stage name "Build\r\n" must show as
// "Build". The task's surrounding spaces and CRLF must be trimmed back to OBJECTIVE, and the empty
// completed stage must be dropped, leaving "Planning".
records::RunState pausedState(const std::string& cwd) {
  Json steps = Json::parse(R"([
    {"name": "Plan", "productStageName": "Planning", "action": "read"},
    {"name": "Build step", "productStageName": "Build\r\n", "action": "edit"},
    {"name": "Verify build", "action": "verify"}])");
  return records::RunState::fromJson(
      {{"runId", "run-1"},
       {"status", "paused"},
       {"task", "  " + OBJECTIVE + "\r\n"},
       {"cwd", cwd},
       {"provider", "codex"},
       {"executionStages", steps},
       {"nextIndex", 1},
       {"threadId", "thread-9"},
       {"completedProductStages", {"Planning", ""}},
       {"pause", {{"reason", "handoff_reserve"}, {"usage", usageWith(3, "2026-10-07T18:00:00.000Z")}}}});
}

TEST(HandoffTest, WritesTheDocumentAndPromptForAPausedRunInAGitProject) {
  test::CleanEnvironment env;
  TempDir dir;
  test::initGitRepo(dir.path());
  dir.write("README.md", "hello\n");
  test::commitAll(dir.path(), "first");
  dir.write("src/new.js", "x\n");
  const std::string head = test::git(dir.path(), {"rev-parse", "HEAD"});

  setClockForTesting([] { return std::int64_t{1791378610123}; });
  // The third argument's first element is the pause reason, echoed in both the record and the
  // document.
  const Json record = writeHandoff(dir.path(), pausedState(dir.path()), {"handoff_reserve"});
  resetClockForTesting();

  const std::string path = dir.file(".fernwhisk/HANDOFF.md");
  const std::string prompt =
      "Continue the Tovo job in the project located at: " + dir.path() +
      "\nRead the Tovo handoff first: " + path +
      "\nCurrent position: Build (edit).\nCompleted product stages: Planning.\n"
      "Inspect the existing repository, current Git diff and the handoff before editing.\n"
      "Continue from the recorded position. Do not repeat completed work unless verification "
      "proves a repair is necessary.";
  // currentStage is the step's product stage name, not its execution name "Build step".
  EXPECT_EQ(record, Json({{"path", path},
                          {"projectPath", dir.path()},
                          {"prompt", prompt},
                          {"reason", "handoff_reserve"},
                          {"generatedAt", "2026-10-07T13:10:10.123Z"},
                          {"currentStage", "Build"},
                          {"nextIndex", 1},
                          {"exists", true}}));
  // The prompt is rebuilt from the state alone, with no clock, and must match the one written into
  // the handoff.
  EXPECT_EQ(buildChatGptHandoffPrompt(pausedState(dir.path())), prompt);

  const std::string md = *readFile(path);
  // "1 of 3" counts the three execution steps. The capacity lines come from the pause usage: 3%
  // with its reset time, the weekly window at 90% with none, and the 12.5 credit balance.
  const std::string expected =
      "# Tovo continuation handoff\n\nGenerated: 2026-10-07T13:10:10.123Z\n"
      "Reason: handoff_reserve\nRun ID: run-1\nProvider: codex\n\n"
      "## Project location\n\n" +
      dir.path() +
      "\n\n"
      "The project files remain in the directory above. This handoff does not duplicate the "
      "repository.\n\n## Git checkpoint\n\n- Branch: main\n- HEAD: " +
      head +
      "\n"
      "- Working tree: 1 changed/untracked file(s)\n\n```text\n?? src/\n```\n\n"
      "## Objective\n\n" +
      OBJECTIVE +
      "\n\n## Current position\n\n"
      "- Next execution step: Build (edit)\n- Execution index: 1 of 3\n"
      "- Completed product stages: Planning\n- Preserved provider thread/session: thread-9\n\n"
      "## Provider capacity at handoff\n\n"
      "- 5-hour: 3% remaining · resets 2026-10-07T18:00:00.000Z\n- Weekly: 90% remaining\n"
      "- Purchased credits: 12.5\n\n## Continue in ChatGPT\n\n"
      "Paste the following into ChatGPT after giving it access to the project directory if "
      "your ChatGPT environment cannot already read local files:\n\n```text\n" +
      prompt + "\n```\n\n## Tovo state\n\n- Run state: " + dir.path() +
      "/.fernwhisk/runs/run-1.json\n"
      "- Ledger: " +
      dir.path() + "/.fernwhisk/ledger.jsonl\n- Handoff: " + path +
      "\n\n"
      "Tovo metadata stays local under .fernwhisk and should remain excluded from Git.\n";
  EXPECT_EQ(md, expected);
}

// A state with only status and cwd, in a directory that is not a repository: every section falls
// back to a fixed placeholder, and the run-state path shows "<run-id>" because there is no run id.
TEST(HandoffTest, FallbacksOutsideGitBeforeAnyStepAndWithoutUsage) {
  test::CleanEnvironment env;
  TempDir dir;
  const auto state = records::RunState::fromJson({{"status", "paused"}, {"cwd", dir.path()}});
  const Json record = writeHandoff(dir.path(), state, {"usage_limit"});
  const std::string md = *readFile(record["path"].get<std::string>());
  for (const std::string& line : std::vector<std::string>{
           "Run ID: unknown", "Provider: unknown", "- Branch: not a Git repository", "- HEAD: unavailable",
           "```text\nnot available\n```", "Objective unavailable",
           "- Next execution step: No execution step has started yet", "- Execution index: 0 of 0",
           "- Completed product stages: none recorded", "- Preserved provider thread/session: none available",
           "- Provider usage details unavailable", "No product stage is recorded as complete yet.",
           "- Run state: " + dir.path() + "/.fernwhisk/runs/<run-id>.json"})
    EXPECT_TRUE(contains(md, line)) << line;
  // The record's currentStage uses the same placeholder as the document.
  EXPECT_EQ(record["currentStage"], "No execution step has started yet");
}

TEST(HandoffTest, CleanRepositoryAndDetachedHead) {
  test::CleanEnvironment env;
  TempDir dir;
  test::initGitRepo(dir.path());
  dir.write("a.txt", "a\n");
  test::commitAll(dir.path());
  // A freshly committed tree makes the status block read "clean".
  writeHandoff(dir.path(), pausedState(dir.path()), {"manual_handoff"});
  // The handoff itself lives under the excluded workspace data folder.
  EXPECT_TRUE(contains(*readFile(dir.file(".fernwhisk/HANDOFF.md")), "```text\nclean\n```"));
  // Detaching HEAD makes the branch line fall back to "detached/unknown"; the second write
  // replaces the same HANDOFF.md.
  test::git(dir.path(), {"checkout", "-q", "--detach"});
  writeHandoff(dir.path(), pausedState(dir.path()), {"manual_handoff"});
  EXPECT_TRUE(contains(*readFile(dir.file(".fernwhisk/HANDOFF.md")), "- Branch: detached/unknown"));
}

TEST(HandoffTest, AGitFailureIsReportedNotTakenForACleanTree) {
  test::CleanEnvironment env;
  TempDir dir;
  test::initGitRepo(dir.path());
  dir.write("a.txt", "a\n");
  test::commitAll(dir.path());
  // Overwriting the index with garbage makes Git status fail inside a repository that otherwise
  // exists.
  writeFileAtomic(dir.file(".git/index"), "not an index");
  ::testing::internal::CaptureStderr();
  writeHandoff(dir.path(), pausedState(dir.path()), {"manual_handoff"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string md = *readFile(dir.file(".fernwhisk/HANDOFF.md"));
  EXPECT_FALSE(contains(md, "```text\nclean\n```")) << md;
  EXPECT_TRUE(contains(md, "```text\nGit status failed: ")) << md;
  EXPECT_TRUE(contains(md, "index file")) << md;
  // No count of changed files stands beside a status Git could not give.
  EXPECT_TRUE(contains(md, "- Working tree: unknown\n")) << md;
  EXPECT_FALSE(contains(md, "changed/untracked file(s)")) << md;
  // Git's error text lands in the document, not on stderr.
  EXPECT_EQ(err, "");
}

// Git refuses a repository another user owns; the handoff says so in Git's words instead of
// calling it no repository. (Git's own switch stands in for a folder of another owner.)
TEST(HandoffTest, ARepositoryGitRefusesKeepsGitsReason) {
  test::CleanEnvironment env;
  TempDir dir;
  test::initGitRepo(dir.path());
  dir.write("a.txt", "a\n");
  test::commitAll(dir.path());
  // This variable makes Git treat the repository as owned by someone else. Branch, HEAD and
  // working tree fall back to unknown or unavailable, while the status block keeps Git's ownership
  // message.
  env.env().set("GIT_TEST_ASSUME_DIFFERENT_OWNER", "1");
  ::testing::internal::CaptureStderr();
  writeHandoff(dir.path(), pausedState(dir.path()), {"manual_handoff"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string md = *readFile(dir.file(".fernwhisk/HANDOFF.md"));
  EXPECT_FALSE(contains(md, "not a Git repository")) << md;
  EXPECT_FALSE(contains(md, "not available")) << md;
  for (const std::string& line :
       {std::string("- Branch: unknown\n"), std::string("- HEAD: unavailable\n"),
        std::string("- Working tree: unknown\n"),
        std::string("```text\nGit status failed: fatal: detected dubious ownership in repository at '")})
    EXPECT_TRUE(contains(md, line)) << line << "\n" << md;
  EXPECT_EQ(err, "");
}

TEST(HandoffTest, CapacityLines) {
  // Null usage yields a single "unavailable" line instead of per-window lines.
  EXPECT_EQ(handoffCapacityLines(Json()), std::vector<std::string>{"- Provider usage details unavailable"});
  const Json usage =
      Json::parse(R"({"windows":[{"remainingPercent":null},{"label":"Weekly","remainingPercent":42.6}],
                                     "credits":{"hasCredits":false,"unlimited":true,"balance":null}})");
  // A window with no label and null remaining reads "Usage window: remaining capacity unknown".
  // The weekly 42.6 rounds to 43, and unlimited is shown even though hasCredits is false and the
  // balance is null.
  EXPECT_EQ(handoffCapacityLines(usage),
            (std::vector<std::string>{"- Usage window: remaining capacity unknown", "- Weekly: 43% remaining",
                                      "- Purchased credits: unlimited"}));
}

} // namespace
} // namespace tovo::engine
