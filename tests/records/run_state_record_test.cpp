/*
 * Checks RunState, which reads and writes a run's saved state JSON. fromJson keeps every member it
 * finds, including unknown keys and values it cannot type, and toJson writes them back in stored
 * order, so an unchanged record reproduces its file byte for byte. Typed fields such as status,
 * phase, pause reason and nextIndex are optionals, empty when the stored value is absent or of
 * another form, while the text accessors still return what was stored. The name tables of
 * RunStatus, RunPhase and PauseReason are checked through toString and parse.
 */
#include "records/run_state_record.hpp"

#include "core/files.hpp"
#include "records/run_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovo::records {
namespace {

// A missing file records a test failure and yields an empty string, so the caller's assertions
// fail instead of the test crashing.
std::string fixture(const std::string& name) {
  const auto text = readFile(std::string(TOVO_SOURCE_DIR) + "/tests/records/fixtures/" + name);
  if (!text) ADD_FAILURE() << "missing fixture " << name;
  return text.value_or("");
}

// Keys are collected in iteration order, which lets tests assert the order toJson emits, not just
// which members are present.
std::vector<std::string> keysOf(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it)
    keys.push_back(it.key());
  return keys;
}

// States saved by the executor and the forecast (completed, paused at a provider failure, paused
// by an interrupted executor's recovery, paused at the capacity reserve, awaiting approval), each
// with members this version does not know at the start, in the middle and at the end, also inside
// the pause record.
TEST(RunStateRecordTest, SavedStatesReadAndWriteBackByteForByte) {
  // Each file is parsed, rebuilt and printed with dumpFile, then compared to its raw text. Any
  // reordering, dropped member or formatting change shows up as a mismatch.
  for (const char* name : {"run-state.complete.json", "run-state.paused.json", "run-state.recovered.json",
                           "run-state.reserve.json", "run-state.awaiting-approval.json"}) {
    const std::string text = fixture(name);
    const RunState state = RunState::fromJson(parseJsonOrThrow(text));
    EXPECT_EQ(dumpFile(state.toJson()), text) << name;
    EXPECT_TRUE(state.status) << name;
    EXPECT_TRUE(state.runId) << name;
  }
}

TEST(RunStateRecordTest, ReadsTheMembersTheRecordsHold) {
  const RunState paused = RunState::fromJson(parseJsonOrThrow(fixture("run-state.paused.json")));
  EXPECT_EQ(paused.status, RunStatus::Paused);
  EXPECT_EQ(paused.phase, RunPhase::Execution);
  ASSERT_TRUE(paused.pause);
  // pauseReason on the state reads through the pause record, while reasonText gives the stored
  // string.
  EXPECT_EQ(paused.pauseReason(), PauseReason::ProviderProcessFailure);
  EXPECT_EQ(paused.pause->reasonText(), "provider_process_failure");
  EXPECT_EQ(paused.nextIndexOr0(), 1);
  EXPECT_TRUE(paused.pause->handoff && paused.pause->handoff->is_object());

  const RunState waiting = RunState::fromJson(parseJsonOrThrow(fixture("run-state.awaiting-approval.json")));
  EXPECT_EQ(waiting.status, RunStatus::AwaitingApproval);
  EXPECT_FALSE(waiting.pause);
  EXPECT_TRUE(waiting.createdAt);
  // This record holds both createdAt and updatedAt, and latestTime is expected to give updatedAt.
  EXPECT_EQ(waiting.latestTime(), waiting.updatedAt);
}

TEST(RunStateRecordTest, StateBuiltFromScratchPrintsTheExecutorsOrder) {
  RunState s;
  // Assigned out of order on purpose: the printed order is the record's, not the caller's.
  s.status = RunStatus::Paused;
  s.phase = RunPhase::Scout;
  s.nextIndex = 0;
  s.threadId = nullptr;
  s.task = "Build it";
  s.runId = "r1";
  PauseRecord p;
  p.handoff = Json::object();
  p.message = "Stopped";
  p.reason = PauseReason::UsageLimit;
  p.resetAt = nullptr;
  p.stage = "scout";
  s.pause = p;
  const Json j = s.toJson();
  EXPECT_EQ(keysOf(j),
            (std::vector<std::string>{"runId", "task", "threadId", "nextIndex", "status", "phase", "pause"}));
  EXPECT_EQ(keysOf(j["pause"]),
            (std::vector<std::string>{"reason", "stage", "resetAt", "message", "handoff"}));
  // An empty handoff object prints as {} and a null resetAt as null, so members that are set but
  // empty are kept.
  EXPECT_EQ(dumpLine(j["pause"]),
            R"({"reason":"usage_limit","stage":"scout","resetAt":null,"message":"Stopped","handoff":{}})");
}

TEST(RunStateRecordTest, ValuesThisVersionCannotNameSurviveAndAssignedOnesKeepTheirPlace) {
  // Each awkward member is something fromJson cannot type: an unknown status, a float nextIndex,
  // an unknown pause reason, a numeric stage, and an integer beyond the signed 64-bit range. The
  // record must still print back identically.
  const Json stored = parseJsonOrThrow(R"({"runId":"r1","status":"archived","nextIndex":2.0,)"
                                       R"("pause":{"reason":"solar_flare","stage":7},"threadId":null,)"
                                       R"("big":18446744073709551615,"updatedAt":"t"})");
  RunState s = RunState::fromJson(stored);
  EXPECT_FALSE(s.status);
  EXPECT_EQ(s.statusText(), "archived");
  ASSERT_TRUE(s.pause);
  EXPECT_FALSE(s.pause->reason);
  EXPECT_EQ(s.pause->reasonText(), "solar_flare");
  EXPECT_FALSE(s.pause->stage); // not text: kept as it was
  EXPECT_EQ(s.threadId, Json(nullptr));
  EXPECT_FALSE(s.scout); // absent stays absent
  // Comparing printed lines rather than Json values also checks that the float 2.0 stays a float
  // and the large integer keeps all its digits.
  EXPECT_EQ(dumpLine(s.toJson()), dumpLine(stored));

  // Assigning typed values replaces the stored ones in place. Keys keep the stored order, and
  // nextIndex now prints as the integer 3 where it held 2.0.
  s.status = RunStatus::Running;
  s.nextIndex = 3;
  const Json changed = s.toJson();
  EXPECT_EQ(keysOf(changed), keysOf(stored));
  EXPECT_EQ(changed["status"], "running");
  EXPECT_EQ(dumpLine(changed["nextIndex"]), "3");
  EXPECT_EQ(s.statusText(), "running");

  // Not a record at all: given back untouched.
  EXPECT_EQ(RunState::fromJson(Json::array({1, 2})).toJson(), Json::array({1, 2}));
}

TEST(RunStateRecordTest, NextIndexReadsAsItsWholeNumberOrZero) {
  // nextIndexOr0 truncates a finite number toward zero (2.7 gives 2) and keeps negatives such as
  // -1. It gives 0 for text, null, a missing member, or a number too large for 64 bits such as
  // 1e300.
  const std::vector<std::pair<const char*, std::int64_t>> cases = {{R"({"nextIndex":2})", 2},
                                                                   {R"({"nextIndex":2.7})", 2},
                                                                   {R"({"nextIndex":"2"})", 0},
                                                                   {R"({"nextIndex":null})", 0},
                                                                   {R"({})", 0},
                                                                   {R"({"nextIndex":1e300})", 0},
                                                                   {R"({"nextIndex":-1})", -1}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(RunState::fromJson(parseJsonOrThrow(text)).nextIndexOr0(), expected) << text;
}

// Each listed value must round-trip through toString and parse.
TEST(RunStatusTest, EveryNameReadsBackAndNothingElseDoes) {
  for (const RunStatus s :
       {RunStatus::AwaitingApproval, RunStatus::Running, RunStatus::Paused, RunStatus::Complete})
    EXPECT_EQ(parse<RunStatus>(toString(s)), s);
  for (const RunPhase p : {RunPhase::Scout, RunPhase::Execution, RunPhase::Complete})
    EXPECT_EQ(parse<RunPhase>(toString(p)), p);
  EXPECT_EQ(toString(RunStatus::AwaitingApproval), "awaiting_approval");
  EXPECT_EQ(toString(PauseReason::UsageLimit), "usage_limit");
  EXPECT_EQ(toString(PauseReason::StageEnvironment), "stage_environment");
  // parse is exact: a capital letter, a trailing space, the empty string and names outside the
  // enum all fail.
  for (const char* text : {"", "Paused", "paused ", "waiting_capacity", "failed"})
    EXPECT_FALSE(parse<RunStatus>(text)) << text;
  EXPECT_FALSE(parse<PauseReason>("Usage_Limit"));
  // All eighteen listed reason names must parse and print back unchanged.
  for (const char* text :
       {"usage_limit", "auth", "model_unavailable", "effort_unavailable", "rate_limit", "cli_invocation",
        "workspace_untrusted", "permissions", "provider_process_failure", "stage_permissions",
        "stage_environment", "verification_evidence", "over_forecast", "handoff_reserve", "budget_exhausted",
        "interrupted_run", "manual_handoff", "saved_pause"}) {
    const auto reason = parse<PauseReason>(text);
    ASSERT_TRUE(reason) << text;
    EXPECT_EQ(toString(*reason), text);
  }
  // Only these three reasons are checked: the usage limit and the handoff reserve count as
  // capacity pauses, and auth does not.
  EXPECT_TRUE(isCapacityPause(PauseReason::UsageLimit));
  EXPECT_TRUE(isCapacityPause(PauseReason::HandoffReserve));
  EXPECT_FALSE(isCapacityPause(PauseReason::Auth));
}

} // namespace
} // namespace tovo::records
