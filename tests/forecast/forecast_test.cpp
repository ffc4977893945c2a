/*
 * Tests the credit estimate arithmetic and the whole forecastJob run. The estimate tests call
 * workloadProjection, estimateStageCredits, routePriceFactor, tokenProjection and forecastTotals
 * with fixed inputs and pin their numbers. ForecastJobTest builds a one-commit Git project in a
 * temporary directory. It names a scenario file through FAKE_AGENT_SCENARIO for the scripted scout
 * turn and supplies capacity readings through ForecastOptions::usageReader. The job tests then
 * check the returned and saved run state, the ledger entries and the fake agent's call log for the
 * success, capacity refusal and scout failure paths.
 */
#include "forecast/forecast.hpp"

#include "config/config.hpp"
#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "forecast/estimate.hpp"
#include "records/ledger.hpp"
#include "records/run_state.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tovo::forecast {
namespace {

using routing::RouteDecision;
using test::CleanEnvironment;
using test::TempDir;

// Built from TOVO_FAKES_DIR and set as providerBinary in the fixture's config, so forecastJob runs
// this program instead of a real provider.
const std::string FAKE_AGENT = std::string(TOVO_FAKES_DIR) + "/fake_agent";

// Only tier, model and effort are set; every other RouteDecision member keeps its default.
RouteDecision route(const std::string& tier, const std::string& model, const std::string& effort) {
  RouteDecision d;
  d.tier = tier;
  d.model = model;
  d.effort = effort;
  return d;
}

// Returns raw JSON rather than a record, with a fixed checkedAt, so the usage saved in the
// forecast can be compared for exact equality.
Json usageAt(double remaining, Json available = true) {
  return {{"provider", "codex"},
          {"available", std::move(available)},
          {"windows", {{{"slot", "primary"}, {"label", "5-hour"}, {"remainingPercent", remaining}}}},
          {"checkedAt", "2026-12-15T08:00:00.000Z"}};
}

TEST(ForecastEstimate, WorkloadPriceAndTokenProjection) {
  CleanEnvironment clean;
  const config::Config config = config::loadConfig({{"provider", "codex"}});
  const Json step = {{"action", "edit"},
                     {"reasoning", 60},
                     {"risk", 40},
                     {"ambiguity", 30},
                     {"scope", 50},
                     {"mechanical", 45},
                     {"verificationDifficulty", 30},
                     {"goal", std::string(7000, 'g')}};
  // With the step above and 3 as the second argument the workload is pinned to 1.0341. The
  // all-zero step at 238 still gives 0.5704, not 0.
  EXPECT_DOUBLE_EQ(workloadProjection(step, 3), 1.0341);
  const RouteDecision luna = route("routine", "gpt-6-luna", "medium");
  const RouteDecision sol = route("strong", "gpt-6.1-sol", "high");
  // The tolerances match the decimals pinned, so a drift in the routine cold estimate, the strong
  // route's price factor or its credits shows here.
  EXPECT_NEAR(estimateStageCredits(step, luna, config, 3).coldCredits, 1.9131, 5e-5);
  EXPECT_NEAR(routePriceFactor(config, sol), 19.973, 5e-4);
  EXPECT_NEAR(estimateStageCredits(step, sol, config, 3).credits, 55.79, 5e-3);
  // The token projection for the routine route is pinned to exact integer counts.
  EXPECT_EQ(tokenProjection(step, luna, 3),
            (Json{{"input_tokens", 47569}, {"cached_input_tokens", 28955}, {"output_tokens", 6722}}));
  // The max tier on this model gives a factor of exactly 100.
  EXPECT_EQ(routePriceFactor(config, route("max", "gpt-6-astra", "high")), 100);

  const Json zeros = {{"action", "edit"},
                      {"reasoning", 0},
                      {"risk", 0},
                      {"ambiguity", 0},
                      {"scope", 0},
                      {"mechanical", 0},
                      {"verificationDifficulty", 0}};
  EXPECT_DOUBLE_EQ(workloadProjection(zeros, 0), 0.5704);

  const Json scoutUsage = {{"input_tokens", 100000}, {"cached_input_tokens", 60000}, {"output_tokens", 5000}};
  // Pricing 100000 input, 60000 cached and 5000 output tokens on the routine route gives 0.1775.
  // scoutTurn reports these same counts, which is why the job test expects 0.1775 scout credits.
  EXPECT_NEAR(*estimateCreditsFromUsage(scoutUsage, routeSpec(config, "gpt-6-luna", "routine")), 0.1775,
              1e-12);
  // Null usage gives no estimate rather than zero.
  EXPECT_FALSE(estimateCreditsFromUsage(nullptr, routeSpec(config, "gpt-6-luna", "routine")));

  // Without prices in the catalogue (the Claude entry) the tiers set the factor.
  const config::Config claude = config::loadConfig({{"provider", "claude"}});
  // With no prices for this provider, token usage gives no estimate. The factor then follows the
  // tier alone: 12 for max and 5 for strong, both on the same model, and 1 for routine.
  EXPECT_FALSE(estimateCreditsFromUsage(scoutUsage, routeSpec(claude, "sonnet", "routine")));
  EXPECT_EQ(routePriceFactor(claude, route("max", "opus", "medium")), 12);
  EXPECT_EQ(routePriceFactor(claude, route("strong", "opus", "medium")), 5);
  EXPECT_EQ(routePriceFactor(claude, route("routine", "sonnet", "medium")), 1);
}

// Worked example: core 3.5 is the steps' 2 + 1 plus the 0.5 scout. Expected 3.606 is 3.5 + 1.06 ×
// 0.10 of repair exposure times probability. Contingency 2.2079 is high 5.7079 minus core 3.5.
TEST(ForecastEstimate, TotalsAndRepairAllowance) {
  const Json planned = {{{"action", "edit"}, {"estimatedCredits", 2.0}, {"tier", "routine"}},
                        {{"action", "verify"}, {"estimatedCredits", 1.0}, {"tier", "routine"}}};
  const ForecastTotals t = forecastTotals(plannedStepsFromJson(planned),
                                          Json::array({Json::object(), Json::object()}), 0.5, "LOW");
  EXPECT_NEAR(t.core, 3.5, 1e-9);
  EXPECT_NEAR(t.repairExposure, 1.06, 1e-9);
  EXPECT_NEAR(t.repairProbability, 0.10, 1e-9);
  EXPECT_NEAR(t.expected, 3.606, 1e-9);
  EXPECT_NEAR(t.low, 2.6021, 1e-4);
  EXPECT_NEAR(t.high, 5.7079, 1e-4);
  EXPECT_NEAR(t.contingency, 2.2079, 1e-4);

  // With HIGH confidence, strong read steps at 1 credit each and count risky steps at risk 70,
  // repair probability rises from 0.42 at 8 to 0.48 at 12. At 12 the padding loop adds none, so 12
  // steps are planned instead of 10.
  for (const auto& [count, probability] : std::vector<std::pair<int, double>>{{8, 0.42}, {12, 0.48}}) {
    Json steps = Json::array(), strong = Json::array();
    for (int i = 0; i < count; ++i) {
      steps.push_back({{"risk", 70}});
      strong.push_back({{"action", "read"}, {"estimatedCredits", 1}, {"tier", "strong"}});
    }
    for (int i = count; i < 10; ++i)
      strong.push_back({{"action", "read"}, {"estimatedCredits", 1}, {"tier", "strong"}});
    EXPECT_NEAR(forecastTotals(plannedStepsFromJson(strong), steps, std::nullopt, "HIGH").repairProbability,
                probability, 1e-9)
        << count;
  }
}

// A Git project and a scripted codex for the scout turn.
class ForecastJobTest : public ::testing::Test {
protected:
  // The project gets one committed file so forecastJob has a Git history to work in. Both
  // environment variables point inside the temporary directory, so no run touches a real provider
  // home.
  void SetUp() override {
    ensureDir(project());
    test::initGitRepo(project());
    writeFileAtomic(joinPath(project(), "app.py"), "print('hi')\n");
    test::commitAll(project());
    clean.env().set("FAKE_AGENT_SCENARIO", dir.file("scenario.json"));
    clean.env().set("CODEX_HOME", dir.file("codex-home"));
  }
  std::string project() const { return dir.file("project"); }
  // Writes the turn the scripted agent answers with; a test may call it again to change the answer
  // between runs.
  void scout(const Json& turn) { writeFileAtomic(dir.file("scenario.json"), turn.dump()); }
  // Counts the non-empty lines of the call log written beside the scenario; a missing log counts
  // as 0 calls.
  int agentCalls() const {
    return static_cast<int>(
        nonEmptyLines(readFile(dir.file("scenario.json.calls.jsonl")).value_or("")).size());
  }
  // objectiveMode is on, which the run_start ledger entry is expected to echo.
  config::Config config() const {
    return config::loadConfig(
        {{"providerBinary", FAKE_AGENT}, {"objectiveMode", true}, {"mode", "balanced"}});
  }
  std::vector<Json> ledger() const { return records::readLedgerFile(config::ledgerPath(project())); }

  // Each read answers the next record of the list (the last repeats).
  ForecastOptions reading(std::vector<Json> answers) {
    ForecastOptions o;
    o.objectiveKind = "software";
    o.workspaceKind = "existing";
    // Each read must use the 4500 ms timeout. The fixture member reads counts the calls so tests
    // can assert how many reads forecastJob made.
    o.usageReader = [this, answers](const config::Config&, std::int64_t timeoutMs) {
      EXPECT_EQ(timeoutMs, 4500);
      const size_t i = std::min(reads++, answers.size() - 1);
      return answers[i];
    };
    return o;
  }

  // Emits the agent's stdout events: an optional thread.started, omitted when thread is empty,
  // then turn.completed with the same token usage as the estimate test. lastMessage is the scout's
  // JSON output serialised to a string.
  static Json scoutTurn(const Json& lastMessage, const std::string& thread = "thread-scout") {
    Json lines = Json::array();
    if (!thread.empty()) lines.push_back({{"type", "thread.started"}, {"thread_id", thread}});
    lines.push_back(
        {{"type", "turn.completed"},
         {"usage", {{"input_tokens", 100000}, {"cached_input_tokens", 60000}, {"output_tokens", 5000}}}});
    return {{"stdout", lines}, {"lastMessage", lastMessage.dump()}};
  }
  // Two stages, a read at risk 20 and an edit at risk 70, so the plan holds at least two steps of
  // different risk.
  static Json scoutOutput() {
    auto stage = [](const char* name, const char* action, int risk) {
      return Json{{"name", name},     {"goal", std::string("Do ") + name},
                  {"action", action}, {"complexity", 40},
                  {"reasoning", 40},  {"risk", risk},
                  {"ambiguity", 20},  {"scope", 30},
                  {"mechanical", 30}, {"verificationDifficulty", 30}};
    };
    return {{"summary", "Look, change, check"},
            {"complexity", 40},
            {"risk", 30},
            {"ambiguity", 20},
            {"scope", 30},
            {"requiresDeepReasoning", false},
            {"stages", {stage("Inspect", "read", 20), stage("Change", "edit", 70)}},
            {"successCriteria", {"tests pass"}}};
  }

  CleanEnvironment clean;
  TempDir dir;
  size_t reads = 0;
};

TEST_F(ForecastJobTest, SavesAForecastAwaitingApprovalOnTheScoutsThread) {
  scout(scoutTurn(scoutOutput()));
  // The second read, after the scout turn, reports a timeout error. The forecast must keep the
  // first reading at 60% rather than take this one.
  Json failedRead = usageAt(0);
  failedRead["error"] = "Codex usage read timed out after 4500ms";
  const Json forecast =
      forecastJob("Add a greeting option to app.py", project(), config(), reading({usageAt(60), failedRead}));

  // Two reads mean one before the scout and one after it.
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(forecast.at("status"), "awaiting_approval");
  EXPECT_EQ(forecast.at("id"), forecast.at("runId"));
  EXPECT_EQ(forecast.at("threadId"), "thread-scout");
  EXPECT_EQ(forecast.at("nextIndex"), 0);
  EXPECT_EQ(forecast.at("objectiveKind"), "software");
  EXPECT_EQ(forecast.at("previousDecision"), forecast.at("scoutRoute"));
  EXPECT_EQ(forecast.at("scoutRoute").at("effort"), "medium");
  EXPECT_EQ(forecast.at("usage"), usageAt(60)) << "a failed read after the scout keeps the first reading";
  EXPECT_EQ(forecast.at("capacityFit").at("remainingPercent"), 60);
  EXPECT_TRUE(forecast.contains("updatedAt"));

  const Json& summary = forecast.at("forecast");
  EXPECT_NEAR(summary.at("scoutCredits").get<double>(), 0.1775, 1e-9);
  EXPECT_EQ(summary.at("confidenceLabel"), "LOW");
  EXPECT_EQ(summary.at("calibrationMethod"), "cold estimate");
  EXPECT_EQ(summary.at("estimateVersion"), "empirical-workload-v3");
  const Json& steps = forecast.at("executionStages");
  const Json& planned = forecast.at("planned");
  ASSERT_EQ(planned.size(), steps.size());
  ASSERT_GE(planned.size(), 2u);
  double stepSum = 0;
  for (size_t i = 0; i < planned.size(); ++i) {
    EXPECT_EQ(planned[i].at("index"), i);
    EXPECT_EQ(planned[i].at("estimateMethod"), "cold");
    EXPECT_EQ(planned[i].at("estimatedCredits"), planned[i].at("coldEstimatedCredits"));
    stepSum += planned[i].at("estimatedCredits").get<double>();
  }
  // Recomputing the totals from the saved steps, with the 0.1775 scout credits and LOW confidence,
  // must reproduce expectedCredits exactly. The expected value exceeds the plain step sum because
  // the scout and the repair allowance are added.
  const ForecastTotals totals = forecastTotals(plannedStepsFromJson(planned), steps, 0.1775, "LOW");
  EXPECT_DOUBLE_EQ(summary.at("expectedCredits").get<double>(), totals.expected);
  EXPECT_GT(summary.at("expectedCredits").get<double>(), stepSum);
  // The run state loaded back from disk equals the returned forecast, so nothing is returned that
  // is not saved.
  EXPECT_EQ(records::loadRunState(project(), forecast.at("runId")).toJson(), forecast);

  const auto entries = ledger();
  // A successful forecast writes exactly three entries: start, the scout turn, and forecast_ready
  // with the rounded range.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].at("kind"), "run_start");
  EXPECT_EQ(entries[0].at("status"), "forecasting");
  EXPECT_EQ(entries[0].at("objectiveMode"), true);
  EXPECT_EQ(entries[1].at("kind"), "run");
  EXPECT_EQ(entries[1].at("phase"), "forecast");
  EXPECT_EQ(entries[1].at("message"), "Forecast scout, exit 0");
  EXPECT_EQ(entries[1].at("threadId"), "thread-scout");
  EXPECT_EQ(entries[2].at("kind"), "forecast_ready");
  EXPECT_EQ(entries[2].at("message"),
            "Forecast " + formatFixed(summary.at("expectedCredits").get<double>(), 2) + " credits (" +
                formatFixed(summary.at("lowCredits").get<double>(), 2) + "-" +
                formatFixed(summary.at("highCredits").get<double>(), 2) + ") · low confidence");

  // The scout ran read-only with the scout schema and started a new thread.
  const Json call = parseJsonOrThrow(trim(*readFile(dir.file("scenario.json.calls.jsonl"))));
  // The argv is searched as dumped JSON text. The quoted "resume" token is absent, so the scout
  // did not continue an earlier thread.
  const std::string argv = call.at("argv").dump();
  EXPECT_NE(argv.find("read-only"), std::string::npos);
  EXPECT_NE(argv.find("scout.schema.json"), std::string::npos);
  EXPECT_EQ(argv.find("\"resume\""), std::string::npos);
}

// A 4% reading hits the handoff reserve. Availability false and availability null both refuse as
// exhausted, even with a window at 40% in the second case.
TEST_F(ForecastJobTest, CapacityRefusalsComeBeforeAnyTurnOrLedgerEntry) {
  scout(scoutTurn(scoutOutput()));
  const struct {
    Json usage;
    std::string code;
    std::string message;
  } cases[] = {
      {usageAt(4), "HANDOFF_RESERVE",
       "Tovo handoff reserve is active at 4% remaining; forecast analysis would consume protected provider "
       "capacity."},
      {usageAt(40, false), "CAPACITY_EXHAUSTED",
       "Provider capacity is currently exhausted; forecast analysis would consume provider capacity."},
      {usageAt(0, nullptr), "CAPACITY_EXHAUSTED",
       "Provider capacity is currently exhausted; forecast analysis would consume provider capacity."},
  };
  for (const auto& c : cases) {
    ForecastOptions options = reading({});
    // Supplying usageBefore means forecastJob uses this reading instead of calling the reader,
    // which is why reads stays 0 while the reader is given no answers.
    options.usageBefore = usageRecordFromJson(c.usage);
    try {
      forecastJob("Add a greeting", project(), config(), options);
      ADD_FAILURE() << "expected a refusal for " << c.code;
    } catch (const CapacityRefusal& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(toJson(e.usage()), c.usage);
      // Every refusal carries a reserve status that pauses, including the null availability case.
      EXPECT_TRUE(toJson(e.reserve()).at("shouldPause"));
    }
  }
  EXPECT_EQ(reads, 0u) << "a caller's reading saves the first read";
  EXPECT_EQ(agentCalls(), 0);
  EXPECT_TRUE(ledger().empty());
}

TEST_F(ForecastJobTest, ScoutFailuresLeaveTheLedgerButNoRunState) {
  // A scout that exits 1 with no last message; the failure message is built from its stderr text.
  Json failed = scoutTurn(Json::object());
  failed["exitCode"] = 1;
  failed["stderr"] = "Reading additional input from stdin...\nboom: the sandbox is gone\n";
  failed.erase("lastMessage");
  Json prose = scoutTurn(Json::object());
  prose["lastMessage"] = "I looked around and it all seems fine.";
  const struct {
    Json turn;
    std::string message;
  } cases[] = {
      {failed, "Forecast analysis failed: Reading additional input from stdin...\nboom: the sandbox is gone"},
      {scoutTurn(scoutOutput(), ""), "Forecast scout returned no provider thread/session ID"},
      {prose, "Forecast scout did not return valid JSON"},
  };
  for (const auto& c : cases) {
    scout(c.turn);
    try {
      forecastJob("Add a greeting", project(), config(), reading({usageAt(70)}));
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      // Only the start of the message is checked, so further detail appended after it does not
      // fail the test.
      EXPECT_TRUE(startsWith(e.what(), c.message)) << e.what();
    }
  }
  // Each failed forecast leaves its start, its scout turn and the failure that ends it.
  const auto entries = ledger();
  // Three failed runs leave three entries each, with forecast_failed at positions 2, 5 and 8.
  ASSERT_EQ(entries.size(), 9u);
  for (size_t i = 2; i < entries.size(); i += 3) {
    EXPECT_EQ(entries[i].at("kind"), "forecast_failed") << i;
  }
  EXPECT_EQ(entries[1].at("message"), "Forecast scout, exit 1");
  // A failed scout turn still records its estimated credits. The run with no thread ID, at
  // position 4, records a null thread.
  EXPECT_TRUE(entries[1].contains("estimatedCredits"));
  EXPECT_TRUE(entries[4].at("threadId").is_null());
  // No failure path saves a run state, although each leaves ledger entries.
  EXPECT_TRUE(records::listRunStates(project()).empty());
}

} // namespace
} // namespace tovo::forecast
