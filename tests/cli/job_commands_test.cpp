// The usage and handoff commands through the built executable, their reports compared whole.
#include "core/files.hpp"
#include "core/text.hpp"
#include "records/run_state.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using tovo::test::CleanEnvironment;
using tovo::test::runTovo;
using tovo::test::TempDir;

namespace {

// Path of the fake app server built with the tests. It stands in for the agent binary through
// FERNWHISK_CODEX_BIN.
const std::string FAKE_APP_SERVER = std::string(TOVO_FAKES_DIR) + "/fake_app_server";

// Writes the allowance answer into the temporary folder and points the fake server at it. TZ is
// UTC so that printed reset times do not depend on the machine.
std::map<std::string, std::optional<std::string>> usageEnv(const TempDir& dir, const std::string& answer) {
  return {{"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"},
          {"TZ", "UTC"},
          {"FERNWHISK_CODEX_BIN", FAKE_APP_SERVER},
          {"FAKE_APP_SERVER_ANSWER", dir.write("answer.json", answer)}};
}

} // namespace

TEST(UsageCommand, PrintsTheCapacityReport) {
  CleanEnvironment clean;
  TempDir dir;
  const char* answer = R"({"rateLimitsByLimitId":{"codex":{"planType":"pro",
    "primary":{"usedPercent":40,"windowDurationMins":300,"resetsAt":1798099200},
    "secondary":{"usedPercent":10.5,"windowDurationMins":10080},
    "credits":{"hasCredits":true,"unlimited":false,"balance":"12.3456"}}},
    "rateLimitResetCredits":{"availableCount":2},"ordinaryUsageAllowed":true})";
  const auto r = runTovo({"usage"}, "", usageEnv(dir, answer));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The 300-minute window is labelled 5-hour and the 10080-minute one Weekly. Remaining is 100 −
  // used: 40 gives 60%, and 10.5 gives 89.5, printed as 90%. The balance "12.3456" is printed with
  // two decimals.
  EXPECT_EQ(r.out, "\nCodex capacity · pro\n"
                   "  5-hour: 60% remaining · resets 12/24/2026, 8:00:00 AM\n"
                   "  Weekly: 90% remaining\n"
                   "  Purchased credits: 12.35\n"
                   "  Banked resets: 2\n"
                   "  5-hour: too few readings yet to project when it runs out\n"
                   "  Weekly: too few readings yet to project when it runs out\n");

  const auto big =
      runTovo({"usage"}, "", usageEnv(dir, R"({"rateLimits":{"primary":{"windowDurationMins":300},
                             "credits":{"hasCredits":true,"balance":"250"}}})"));
  // Without a plan the header has no plan name. A window without usedPercent is "unknown", a
  // missing secondary window prints no Weekly line, and the balance "250" is printed as 250.0.
  EXPECT_EQ(big.out, "\nCodex capacity\n  5-hour: unknown\n  Purchased credits: 250.0\n"
                     "  5-hour: too few readings yet to project when it runs out\n")
      << big.err;

  // For the claude provider the report is only the message that telemetry is unavailable, whatever
  // the answer file holds.
  const auto claude = runTovo({"usage", "--provider", "claude"}, "", usageEnv(dir, "{}"));
  EXPECT_EQ(claude.out,
            "\nProvider capacity\n  Usage telemetry unavailable: Live remaining-usage telemetry is "
            "not available for this provider yet.\n");
}

TEST(HandoffCommand, WritesTheHandoffOfTheRunToContinue) {
  CleanEnvironment clean;
  TempDir project;
  const std::map<std::string, std::optional<std::string>> env = {{"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"}};

  // Without --cwd the command fails before looking for any run state.
  const auto noCwd = runTovo({"handoff"}, project.path(), env);
  EXPECT_EQ(noCwd.err, "\nTovo error: --cwd is required to prepare a handoff.\n");
  const auto none = runTovo({"handoff", "--cwd", project.path()}, "", env);
  EXPECT_EQ(none.err, "\nTovo error: No Tovo run state found in this workspace.\n");

  // Each saved state merges the extra members over a shared base. Its nextIndex of 1 points at the
  // Write stage, whose action is edit.
  auto save = [&](const std::string& runId, const std::string& status, Json extra) {
    Json state = {{"runId", runId},
                  {"status", status},
                  {"task", "Ship the export"},
                  {"cwd", project.path()},
                  {"provider", "codex"},
                  {"nextIndex", 1},
                  {"executionStages", {{{"name", "Read"}}, {{"name", "Write"}, {"action", "edit"}}}},
                  {"completedProductStages", {"Read"}}};
    for (auto& [k, v] : extra.items())
      state[k] = v;
    records::saveRunState(project.path(), records::RunState::fromJson(state));
  };
  save("paused-run", "paused",
       {{"pause",
         {{"reason", "usage_limit"},
          {"usage",
           {{"provider", "codex"}, {"windows", {{{"label", "5-hour"}, {"remainingPercent", 0}}}}}}}}});
  save("newer-run", "running", {{"usageBefore", {{"provider", "codex"}, {"windows", Json::array()}}}});

  // Without --run-id the paused run is chosen over the newer running one. The position line names
  // the stage at nextIndex and its action, and the completed line lists completedProductStages.
  const auto paused = runTovo({"handoff", "--cwd", project.path()}, "", env);
  ASSERT_EQ(paused.exitCode, 0) << paused.err;
  const std::string handoff = project.path() + "/.fernwhisk/HANDOFF.md";
  EXPECT_EQ(paused.out,
            "\nTovo continuation handoff\n\nProject: " + project.path() + "\nHandoff: " + handoff +
                "\n\nChatGPT continuation prompt:\n"
                "Continue the Tovo job in the project located at: " +
                project.path() + "\nRead the Tovo handoff first: " + handoff +
                "\nCurrent position: Write (edit).\nCompleted product stages: Read.\n"
                "Inspect the existing repository, current Git diff and the handoff before editing.\n"
                "Continue from the recorded position. Do not repeat completed work unless "
                "verification proves a repair is necessary.\n");
  std::string text = readFile(handoff).value_or("");
  EXPECT_NE(text.find("Reason: usage_limit"), std::string::npos);
  EXPECT_NE(text.find("Run ID: paused-run"), std::string::npos);
  EXPECT_NE(text.find("- 5-hour: 0% remaining"), std::string::npos);

  // Naming a run that is not paused gives the reason manual_handoff. With no pause usage, the
  // handoff shows the unavailable line, and the run's status stays Running.
  const auto chosen = runTovo({"handoff", "--cwd", project.path(), "--run-id", "newer-run"}, "", env);
  ASSERT_EQ(chosen.exitCode, 0) << chosen.err;
  text = readFile(handoff).value_or("");
  EXPECT_NE(text.find("Reason: manual_handoff"), std::string::npos);
  EXPECT_NE(text.find("Run ID: newer-run"), std::string::npos);
  EXPECT_NE(text.find("- Provider usage details unavailable"), std::string::npos);
  EXPECT_EQ(records::loadRunState(project.path(), "newer-run").status, records::RunStatus::Running)
      << "no state changes";

  // A run ID with a parent-folder step gets the same not-found error as any unknown run.
  const auto missing = runTovo({"handoff", "--cwd", project.path(), "--run-id", "../x"}, "", env);
  EXPECT_EQ(missing.err, "\nTovo error: Tovo run state not found: ../x\n");
}
