/*
 * Checks how scout and stage answers pass between agent text, typed records and stored JSON. Agent
 * fixtures are completed, validated and compared byte for byte with their stored form. Stored
 * records must print back unchanged, even with unknown members added. Wrongly typed values read as
 * empty but are written back as they came. Members set later follow in the order they are
 * assigned, and the closed sets keep exact spellings.
 */
#include "agents/answers.hpp"
#include "agents/protocol.hpp"
#include "fake_agent_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tovo::agents {
namespace {

// The record with members this version does not know at its start, middle and end.
Json withUnknowns(const Json& record) {
  // zFirst goes first, zMiddle before the member at index size/2 and zLast at the end; for four
  // members zMiddle lands before the third. An empty record gets no zMiddle because the loop never
  // runs.
  Json out = Json::object();
  out["zFirst"] = {{"kept", true}};
  const size_t middle = record.size() / 2;
  size_t i = 0;
  for (const auto& [key, value] : record.items()) {
    if (i++ == middle) out["zMiddle"] = Json::array({1, "two", nullptr});
    out[key] = value;
  }
  out["zLast"] = 40.5;
  return out;
}

// Unknown members in the record and in the first element of each list of records.
Json withUnknownsEverywhere(const Json& record, const std::vector<const char*>& lists) {
  Json out = withUnknowns(record);
  // Only the first element of each named list is marked, and only when that list is a non-empty
  // array.
  for (const char* key : lists)
    if (out[key].is_array() && !out[key].empty()) out[key][0] = withUnknowns(out[key][0]);
  return out;
}

// One answer kind under test: the fixture base name, a text-to-record-to-text round trip, and the
// members that hold lists of records.
struct AnswerFixture {
  const char* name;
  std::function<std::string(const Json&)> roundTrip;
  std::vector<const char*> lists;
};

const std::vector<AnswerFixture>& answerFixtures() {
  // Both round trips read JSON into the typed record and print it again, so a member that is lost
  // or moved shows up as a text difference.
  static const auto scout = [](const Json& j) { return dumpFile(toJson(scoutAnswerFromJson(j))); };
  static const auto stage = [](const Json& j) { return dumpFile(toJson(stageAnswerFromJson(j))); };
  static const std::vector<AnswerFixture> fixtures = {
      {"scout-answer", scout, {"stages"}},
      {"scout-answer-explicit", scout, {"stages"}},
      {"stage-answer", stage, {"adversarialChecks", "residualRisks"}},
      {"stage-answer-sparse", stage, {}},
  };
  return fixtures;
}

TEST(AnswerRecords, AgentAnswersCompleteToTheStoredRecords) {
  for (const auto& f : answerFixtures()) {
    const std::string name = f.name;
    Json value = parseJson(test::fixture(name + ".agent.txt"), "Fixture");
    // Names starting with "scout" are validated as scout answers and all others as stage answers;
    // validation completes value in place before it is printed.
    if (name.rfind("scout", 0) == 0) {
      if (name == "scout-answer-explicit") continue; // the user's plan is applied on top (routing)
      validateScout(value, 24);
    } else {
      validateStage(value);
    }
    EXPECT_EQ(dumpFile(value), test::fixture(name + ".json")) << name;
  }
}

TEST(AnswerRecords, StoredAnswersPrintUnchanged) {
  for (const auto& f : answerFixtures()) {
    const std::string stored = test::fixture(std::string(f.name) + ".json");
    EXPECT_EQ(f.roundTrip(parseJsonOrThrow(stored)), stored) << f.name;
    // The unknown members inserted at the start, middle and end must come back in the same
    // positions.
    const std::string newer = dumpFile(withUnknownsEverywhere(parseJsonOrThrow(stored), f.lists));
    EXPECT_EQ(f.roundTrip(parseJsonOrThrow(newer)), newer) << f.name;
  }
}

TEST(AnswerRecords, ValuesThisVersionCannotTypeAreKept) {
  const Json stored = {{"status", "deferred"},
                       {"summary", 4},
                       {"tests", {"npm test", 7}},
                       {"adversarialChecks", {"loose", {{"outcome", "skipped"}}}},
                       {"residualRisks", {{{"severity", "critical"}, {"description", nullptr}}}},
                       {"nextComplexity", "high"},
                       {"failureKind", nullptr}};
  // Values of the wrong type or spelling read as empty: "deferred" as status, a number as summary,
  // a list containing 7 as tests, "skipped" as an outcome, "critical" as a severity.
  const StageAnswer answer = stageAnswerFromJson(stored);
  EXPECT_FALSE(answer.status);
  EXPECT_FALSE(answer.summary);
  EXPECT_FALSE(answer.tests);
  EXPECT_FALSE(answer.nextComplexity);
  EXPECT_FALSE(answer.failureKind);
  ASSERT_TRUE(answer.adversarialChecks);
  EXPECT_FALSE(answer.adversarialChecks->at(1).outcome);
  EXPECT_FALSE(answer.residualRisks->at(0).severity);
  // Writing the record still reproduces the stored JSON exactly, so nothing the reader could not
  // type is lost.
  EXPECT_EQ(toJson(answer), stored);

  const Json scout = {{"complexity", "40"}, {"stages", {{{"action", "Edit"}, {"risk", 12.0}}}}, {"stray", 1}};
  const ScoutAnswer read = scoutAnswerFromJson(scout);
  // The string "40" is not read as a complexity, while the numeric risk 12.0 is; the stray member
  // still prints back.
  EXPECT_FALSE(read.complexity);
  EXPECT_FALSE(read.stages->at(0).action);
  EXPECT_EQ(read.stages->at(0).risk, 12.0);
  EXPECT_EQ(dumpLine(toJson(read)), dumpLine(scout));
}

TEST(AnswerRecords, MembersSetLaterAreAppendedAfterTheCompletedOnes) {
  // An agent that sent no lists: the completed ones come first, then what the loop sets.
  StageAnswer answer = stageAnswerFromAgent(Json{{"status", "failed"}});
  answer.failureKind = "evidence";
  answer.status = StageStatus::Failed;
  const Json record = toJson(answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "changedFiles", "tests", "counterexamplesFound",
                                            "repairsApplied", "regressionTestsAdded", "artifacts",
                                            "adversarialChecks", "residualRisks", "deliverable",
                                            "nextComplexity", "failureKind"}));
}

TEST(AnswerRecords, ARejectedAnswerGainsTheVerdictInTheOrderItIsWritten) {
  // Because this agent sent tests, tests stays right after status and changedFiles follows it.
  StageAnswer answer = stageAnswerFromAgent(Json{{"status", "completed"}, {"tests", {"npm test"}}});
  answer.status = StageStatus::Failed;
  answer.failureKind = "tests";
  answer.failureReason = "no proof";
  answer.summary = "no proof";
  const Json record = toJson(answer);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "tests", "changedFiles", "counterexamplesFound",
                                            "repairsApplied", "regressionTestsAdded", "artifacts",
                                            "adversarialChecks", "residualRisks", "deliverable",
                                            "nextComplexity", "failureKind", "failureReason", "summary"}));
  EXPECT_EQ(record["status"], "failed");
  // summaryAsSent gives the summary as it stands after the loop set it; failureKindAsSent returns
  // a wrongly typed value unchanged, and null when the member is absent.
  EXPECT_EQ(summaryAsSent(answer), "no proof");
  EXPECT_EQ(failureKindAsSent(stageAnswerFromJson({{"failureKind", 3}})), 3);
  EXPECT_TRUE(failureKindAsSent(stageAnswerFromJson(Json::object())).is_null());
}

TEST(AnswerRecords, ClosedSetSpellings) {
  for (auto [status, text] :
       {std::pair{StageStatus::Completed, "completed"}, std::pair{StageStatus::Blocked, "blocked"},
        std::pair{StageStatus::Failed, "failed"}}) {
    EXPECT_EQ(toString(status), text);
    EXPECT_EQ(parse<StageStatus>(text), status);
  }
  for (auto [outcome, text] :
       {std::pair{CheckOutcome::Passed, "passed"}, std::pair{CheckOutcome::Failed, "failed"},
        std::pair{CheckOutcome::Unknown, "unknown"}}) {
    EXPECT_EQ(toString(outcome), text);
    EXPECT_EQ(parse<CheckOutcome>(text), outcome);
  }
  for (auto [severity, text] :
       {std::pair{RiskSeverity::Low, "low"}, std::pair{RiskSeverity::Medium, "medium"},
        std::pair{RiskSeverity::High, "high"}}) {
    EXPECT_EQ(toString(severity), text);
    EXPECT_EQ(parse<RiskSeverity>(text), severity);
  }
  // Parsing is case-sensitive, and the empty string matches no value.
  EXPECT_FALSE(parse<StageStatus>("Completed"));
  EXPECT_FALSE(parse<CheckOutcome>("PASSED"));
  EXPECT_FALSE(parse<RiskSeverity>(""));
}

} // namespace
} // namespace tovo::agents
