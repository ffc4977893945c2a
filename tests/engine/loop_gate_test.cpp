// The verification gate through the execution loop with the scripted fake agent: a verify step
// whose check printed its proof marker without running anything never completes the run.
#include "loop_support.hpp"

namespace tovo::engine::test {
namespace {

const std::string THREAD = "thread-gate";
const std::string MARKER = "FERNWHISK_CHECK:strings:PASS";

Json verifyOnlyScout() {
  return scoutAnswer(
      "Verify the adder", 40, 30,
      {scoutStage("Verify the adder", "Run the unit tests and adversarial checks", "verify", 40, 30)});
}

// A verify turn that claims the string check; `proof` is the command the agent really ran for it,
// which printed the marker. The unit tests ran for real.
Json verifyTurn(const Tokens& total, const std::string& proof) {
  const Json output = stageOutput(
      "completed", "Unit tests and the string check pass",
      {{"tests", {TEST_COMMAND}}, {"adversarialChecks", {adversarialCheck("strings", CHECK_COMMAND)}}});
  return codexTurn(THREAD, total, output,
                   {commandItem("/bin/bash -lc '" + TEST_COMMAND + "'", "Ran 1 test\nOK\n"),
                    commandItem("/bin/bash -lc " + proof, MARKER + "\n")});
}

TEST(LoopGate, MarkerPrintedWithoutACheckNeverPassesTheVerifyStep) {
  struct Case {
    const char* proof; // as the provider reports the command, inside bash -lc
    bool proven;
  } cases[] = {
      {"'echo $(echo FERNWHISK_CHECK:strings:PASS)'", false},
      {"'python3 -c \"print(\\\"FERNWHISK_CHECK:strings:PASS\\\")\" | tee /dev/null'", false},
      {"'python3 check_strings.py && echo FERNWHISK_CHECK:strings:PASS'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proof);
    FakeJob job;
    job.play({codexTurn(THREAD, {1000, 200, 100}, verifyOnlyScout()), verifyTurn({2500, 700, 180}, c.proof),
              verifyTurn({4000, 1200, 260}, c.proof), verifyTurn({5500, 1700, 340}, c.proof)});
    const LoopOutcome out =
        runFernwhisk("Prove that add() accepts numeric strings", job.project(), job.config(), job.options());
    std::vector<Json> assessments;
    for (const Json& e : job.ledger())
      if (e["kind"] == "quality_assessment") assessments.push_back(e);
    ASSERT_FALSE(assessments.empty());

    if (c.proven) {
      EXPECT_EQ(out.kind, LoopOutcome::Kind::Completed);
      ASSERT_EQ(assessments.size(), 1u);
      EXPECT_EQ(assessments[0]["accepted"], true);
      EXPECT_EQ(assessments[0]["evidence"]["matchedAdversarialChecks"], 1);
      continue;
    }
    // Every turn's check is rejected as marker-only, and the step pauses for evidence.
    ASSERT_EQ(out.kind, LoopOutcome::Kind::Paused);
    EXPECT_EQ(out.pause->state.pauseReason(), records::PauseReason::VerificationEvidence);
    for (const Json& a : assessments) {
      EXPECT_EQ(a["accepted"], false);
      EXPECT_EQ(a["message"], "Verification reported 1 adversarial check(s), but only 0 had unique executed "
                              "proof-marker evidence in the Codex execution stream. Marker-only command "
                              "rejected for: strings.");
      EXPECT_EQ(a["evidence"]["rejectedMarkerOnlyCommands"], Json::array({"strings"}));
      EXPECT_EQ(a["evidence"]["matchedTests"], 1); // the real test run is not what failed
    }
    EXPECT_EQ(job.state(out.pause->runId)["status"], "paused");
  }
}

} // namespace
} // namespace tovo::engine::test
