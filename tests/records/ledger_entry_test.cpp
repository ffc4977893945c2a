/*
 * Checks how ledger entries map between their JSON form and typed entry structs. kindOf names the
 * kind of an entry read from the sample ledger, and toString gives that kind's text back. Each
 * typed entry's toJson prints its members in a fixed order, whatever order they were assigned in.
 * Expected output is compared as compact dumpLine text, so key order and number formatting are
 * part of what is checked.
 */
#include "records/ledger_entry.hpp"

#include "records/ledger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovo::records {
namespace {

TEST(LedgerEntryTest, EveryKindOfAWrittenLedgerIsNamedAndUnknownOnesAreNot) {
  const std::string path = std::string(TOVO_SOURCE_DIR) + "/tests/records/fixtures/ledger.jsonl";
  std::vector<std::string> unnamed;
  // Each entry either has a kind whose toString gives back its own text, or is collected as
  // unnamed.
  for (const Json& entry : readLedgerFile(path)) {
    const auto kind = kindOf(entry);
    if (!kind) {
      unnamed.push_back(entry.at("kind").get<std::string>());
      continue;
    }
    EXPECT_EQ(toString(*kind), entry.at("kind").get<std::string>());
  }
  // Comparing the whole vector also fixes the count: exactly one unknown kind in the sample
  // ledger, and no known kind that fails to name itself.
  EXPECT_EQ(unnamed, std::vector<std::string>{"operator_note"});
  // kindOf matches the exact lowercase text only. A capitalised name, a non-string kind and a
  // value that is not an object all give an empty result rather than throwing.
  EXPECT_FALSE(kindOf(Json{{"kind", "Run"}}));
  EXPECT_FALSE(kindOf(Json{{"kind", 3}}));
  EXPECT_FALSE(kindOf(Json::array()));
  EXPECT_EQ(kindOf(Json{{"kind", "model_escalation"}}), LedgerKind::ModelEscalation);
}

TEST(LedgerEntryTest, RunPausedPrintsItsMembersInTheLedgersOrder) {
  RunPausedEntry pause;
  pause.extra = Json{{"spent", 2}, {"approved", 1.5}};
  pause.message = "Spend passed.";
  pause.failureMessage = "exit 3";
  pause.handoffPath = "/p/HANDOFF.md";
  // Null usage and resetAt are set explicitly, so they print as null rather than being left out.
  pause.resetAt = nullptr;
  pause.usage = nullptr;
  pause.threadId = "t-1";
  pause.stage = "Build";
  pause.reason = PauseReason::OverForecast;
  EXPECT_EQ(
      dumpLine(pause.toJson()),
      R"({"kind":"run_paused","reason":"over_forecast","stage":"Build","threadId":"t-1","usage":null,)"
      R"("resetAt":null,"handoffPath":"/p/HANDOFF.md","failureMessage":"exit 3","message":"Spend passed.",)"
      R"("spent":2,"approved":1.5})");

  // Members never assigned here, such as threadId and usage, are left out of the line. spent and
  // budget print between stage and message, and a whole budget of 3 prints without a decimal
  // point.
  RunPausedEntry budget;
  budget.reason = PauseReason::BudgetExhausted;
  budget.stage = "scout";
  budget.spent = 3.25;
  budget.budget = 3;
  budget.message = "Budget reached.";
  EXPECT_EQ(dumpLine(budget.toJson()), R"({"kind":"run_paused","reason":"budget_exhausted","stage":"scout",)"
                                       R"("spent":3.25,"budget":3,"message":"Budget reached."})");
}

TEST(LedgerEntryTest, RunWideEntriesPrintAsTheLoopWritesThem) {
  // Aggregate-initialised in declaration order. mode is not among the arguments yet prints as
  // automatic between task and provider, so toJson supplies it.
  RunStartEntry start{"Fix it", "codex", "/p", false, nullptr, "existing", Json{{"dirtyFiles", 0}}};
  EXPECT_EQ(
      dumpLine(start.toJson()),
      R"({"kind":"run_start","task":"Fix it","mode":"automatic","provider":"codex","repo":"/p",)"
      R"("objectiveMode":false,"objectiveKind":null,"workspaceKind":"existing","baseline":{"dirtyFiles":0}})");
  EXPECT_EQ(dumpLine(RunResumedEntry{"paused", 2, "Resumed."}.toJson()),
            R"({"kind":"run_resumed","fromStatus":"paused","nextIndex":2,"message":"Resumed."})");
  // A null expectedCredits still prints as null instead of being dropped.
  EXPECT_EQ(dumpLine(RunApprovedEntry{nullptr, "Approved."}.toJson()),
            R"({"kind":"run_approved","expectedCredits":null,"message":"Approved."})");
  EXPECT_EQ(dumpLine(PlanRecoveredEntry{4, 5, 2, "Recovered."}.toJson()),
            R"({"kind":"plan_recovered","fromExecutionSteps":4,"toExecutionSteps":5,"targetStageNumber":2,)"
            R"("message":"Recovered."})");
}

} // namespace
} // namespace tovo::records
