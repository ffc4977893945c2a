#include "core/files.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using tovo::test::CleanEnvironment;
using tovo::test::runTovo;
using tovo::test::TempDir;

namespace {

std::string fixture(const std::string& name) {
  return *readFile(std::string(TOVO_SOURCE_DIR) + "/tests/cli/fixtures/" + name);
}

} // namespace

TEST(HistoryCommand, PrintsTheReportOfEveryKindOfRun) {
  CleanEnvironment clean;
  TempDir project;
  const std::string lines[] = {
      R"({"at":"2026-12-15T08:00:00.000Z","runId":"run-a","kind":"run_start","task":"Build the export","provider":"codex","baseline":{"gitHead":"abc","baselineFingerprint":"fp","dirtyFiles":0}})",
      R"({"at":"2026-12-15T08:01:00.000Z","runId":"run-a","kind":"forecast_ready","expectedCredits":4,"lowCredits":2.95,"highCredits":6.0625,"confidence":36})",
      R"({"at":"2026-12-15T08:02:00.000Z","runId":"run-a","kind":"run_approved"})",
      R"({"at":"2026-12-15T08:03:00.000Z","runId":"run-a","kind":"run","model":"gpt-6-luna","effort":"medium","estimatedCredits":1.5,"threadId":"t1"})",
      R"({"at":"2026-12-15T08:04:00.000Z","runId":"run-a","kind":"run","model":"gpt-6.1-sol","effort":"high","estimatedCredits":2,"threadId":"t1"})",
      R"({"at":"2026-12-15T08:05:00.000Z","runId":"run-a","kind":"run_complete","estimatedCredits":3.5,"providerCostUsd":0.12345,"quality":{"repairCycles":1,"retries":0,"residualRisk":"low"},"creditByAction":{"scout":0.1,"read":0.4,"edit":2,"verify":1}})",
      R"({"at":"2026-12-15T14:30:00.000Z","runId":"run-b","kind":"run_start","task":"Fix the flaky test","provider":"codex"})",
      R"({"at":"2026-12-15T14:31:00.000Z","runId":"run-b","kind":"run","model":"gpt-6-luna","effort":"low","estimatedCredits":null,"threadId":"t9"})",
      R"({"at":"2026-12-15T14:32:00.000Z","runId":"run-b","kind":"run","model":"gpt-6-luna","effort":"low","threadId":"t10"})",
      R"({"at":"2026-12-15T14:33:00.000Z","runId":"run-b","kind":"run_paused","reason":"usage_limit","resetAt":"2026-12-16T00:00:00.000Z"})",
      R"({"at":"2026-12-15T15:00:00.000Z","runId":"run-c","kind":"run_paused","reason":null})",
  };
  std::string ledger;
  for (const auto& line : lines)
    ledger += line + std::string("\n");
  project.write(".fernwhisk/ledger.jsonl", ledger);

  const std::map<std::string, std::optional<std::string>> env = {{"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"},
                                                                 {"TZ", "UTC"}};
  const auto r = runTovo({"history", "--cwd", project.path(), "--limit", "0"}, "", env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, replaceAll(fixture("history-report.txt"), "{cwd}", project.path()));

  const auto one = runTovo({"history", "--cwd", project.path(), "--limit", "1"}, "", env);
  EXPECT_EQ(one.out.find("2. "), std::string::npos);
  EXPECT_NE(one.out.find("1. 12/15/2026, 3:00:00 PM · paused"), std::string::npos) << one.out;

  project.write(".fernwhisk/ledger.jsonl", ledger + "not json\n" + lines[0] + "\n");
  const auto broken = runTovo({"history", "--cwd", project.path()}, "", env);
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_TRUE(startsWith(broken.err, "\nTovo error: ")) << broken.err;
}
