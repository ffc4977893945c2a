/*
 * Tests the verification-quality rules: normalising residual risks and adversarial checks, the
 * command predicates that decide what counts as proof, and the verdicts of assessVerification,
 * auditVerificationEvidence and classifyVerificationRetryCause. Small builders make execution
 * records through agents::makeCommandExecution, claimed checks that carry proof markers from
 * agents::evidenceMarker, and stage reports whose list fields start empty. Each test hands a
 * report, the executions seen in the turn and an options object to the function under test, then
 * compares reasons, flags and evidence fields with the exact text the engine produces.
 */
#include "engine/quality.hpp"

#include "agents/protocol.hpp"
#include "agents/provider.hpp"

#include <gtest/gtest.h>

namespace tovo::engine {
namespace {

// Builds one observed execution as JSON; a null exitCode becomes std::nullopt (no exit code
// reported), any other value is read as a double, so an integer 0 or 2 is accepted too. The output
// is where a proof marker must appear for a check to bind.
Json exec(const std::string& command, Json exitCode = 0, const std::string& status = "completed",
          const std::string& output = "") {
  return agents::makeCommandExecution(
             command, exitCode.is_null() ? std::nullopt : std::optional<double>(exitCode.get<double>()),
             status, output)
      .toJson();
}

// A claimed adversarial check whose marker follows its outcome: "failed" gets the FAIL_REPRODUCED
// marker, any other outcome the PASS marker. Coverage defaults to "edge", which is why the audit
// later reports "edge" as the matched coverage tag.
Json check(const std::string& id, const std::string& command, const std::string& outcome = "passed",
           const std::string& coverage = "edge") {
  const std::string marker = agents::evidenceMarker(id, outcome == "failed" ? "FAIL_REPRODUCED" : "PASS");
  // All seven fields that normalizeAdversarialChecks produces, so a built check already has the
  // normalised shape.
  return {
      {"id", id},          {"description", "check " + id}, {"command", command},      {"outcome", outcome},
      {"observation", ""}, {"coverage", coverage},         {"evidenceMarker", marker}};
}

// A completed stage report with every list the assessor reads present and empty, so each test sets
// only the fields it exercises.
Json stage(Json tests, Json checks) {
  return {{"status", "completed"},
          {"tests", std::move(tests)},
          {"adversarialChecks", std::move(checks)},
          {"counterexamplesFound", Json::array()},
          {"repairsApplied", Json::array()},
          {"regressionTestsAdded", Json::array()},
          {"residualRisks", Json::array()},
          {"changedFiles", Json::array()}};
}

// The PASS marker for an id, identical to the one check() embeds for a passing check; an execution
// whose output contains it can bind to that check.
std::string marker(const std::string& id) {
  return agents::evidenceMarker(id, "PASS");
}

// Both normalisers accept a mixed list of plain strings, objects and null, and always give back
// complete objects.
TEST(QualityTest, NormalisesRisksAndChecks) {
  const Json risks = normalizeResidualRisks(Json::array({"plain",
                                                         {{"severity", "HIGH"}, {"mitigation", "m"}},
                                                         {{"severity", "severe"}, {"description", "d"}},
                                                         nullptr}));
  // A plain string becomes a low-severity risk whose description is the string and whose
  // mitigation is empty.
  EXPECT_EQ(risks[0], Json({{"severity", "low"}, {"description", "plain"}, {"mitigation", ""}}));
  // Severity is lowercased ("HIGH" to "high"); a missing description is filled in by 1-based
  // position, so index 1 becomes "Residual risk 2".
  EXPECT_EQ(risks[1], Json({{"severity", "high"}, {"description", "Residual risk 2"}, {"mitigation", "m"}}));
  // An unknown severity such as "severe" falls back to "low" instead of being kept.
  EXPECT_EQ(risks[2]["severity"], "low");
  // A null entry still yields a risk, named by position: index 3 gives "Residual risk 4".
  EXPECT_EQ(risks[3]["description"], "Residual risk 4");
  // riskLabel reports the highest severity present, here high over low.
  EXPECT_EQ(riskLabel(risks), "high");
  // A value that is not an array has no risks at all, while plain strings count as low, so two
  // strings give "low".
  EXPECT_EQ(highestResidualRisk("not a list"), "none");
  EXPECT_EQ(highestResidualRisk(Json::array({"a", "b"})), "low");

  // Coverage is trimmed, lowercased and its inner whitespace runs become one hyphen ("  Empty
  // Input " to "empty-input"); the marker is only trimmed and keeps its case.
  const Json checks = normalizeAdversarialChecks(
      Json::array({"just text",
                   {{"outcome", "FAILED"}, {"coverage", "  Empty  Input "}, {"evidenceMarker", "  M:1  "}}}));
  // A plain string becomes the description; the id is "check-" plus the 1-based position, the
  // command and marker are empty, the outcome "unknown" and the coverage "general".
  EXPECT_EQ(checks[0], Json({{"id", "check-1"},
                             {"description", "just text"},
                             {"command", ""},
                             {"outcome", "unknown"},
                             {"observation", ""},
                             {"coverage", "general"},
                             {"evidenceMarker", ""}}));
  // An object without id or description is named by position in the same way as a string entry.
  EXPECT_EQ(checks[1]["id"], "check-2");
  EXPECT_EQ(checks[1]["description"], "Adversarial check 2");
  EXPECT_EQ(checks[1]["outcome"], "failed");
  EXPECT_EQ(checks[1]["coverage"], "empty-input");
  EXPECT_EQ(checks[1]["evidenceMarker"], "M:1");
}

// The predicates decide which observed commands can stand as evidence for reported tests and
// checks.
TEST(QualityTest, CommandPredicates) {
  // Extra spaces and trailing arguments in the observed command still match the reported one.
  EXPECT_TRUE(commandsMatch("npm test", "npm  test -- --watch=false"));
  // A `/bin/bash -lc '...'` wrapper is looked through, so the quoted command matches the bare one.
  EXPECT_TRUE(commandsMatch("/bin/bash -lc 'pytest -q tests/test_a.py'", "pytest -q tests/test_a.py"));
  // An empty reported command never matches, even against a real one.
  EXPECT_FALSE(commandsMatch("", "pytest"));
  // Matching is case-sensitive: "NPM TEST" does not match "npm test".
  EXPECT_FALSE(commandsMatch("NPM TEST", "npm test"));

  // markerOnly true means isMarkerOnlyCommand treats the command as proving nothing: it only
  // prints fixed text, does nothing real, or prints the marker around such steps. A command counts
  // once anything in it, including a substitution, pipe stage, eval, heredoc script or interpreter
  // code, can run real work.
  struct Case {
    const char* command;
    bool markerOnly;
  } cases[] = {
      {"echo FERNWHISK_CHECK:a:PASS", true},
      {"/bin/bash -lc 'echo FERNWHISK_CHECK:a:PASS'", true},
      {"/bin/bash -c \"printf 'FERNWHISK_CHECK:a:PASS\\n' > /tmp/x\"", true}, // the codex 0.177 wrapper
      {"echo start; echo FERNWHISK_CHECK:a:PASS", true},
      {"pytest -q && echo FERNWHISK_CHECK:a:PASS", false},
      // tee only writes what echo printed into a file as well.
      {"echo FERNWHISK_CHECK:a:PASS | tee log", true},
      {"node check.js FERNWHISK_CHECK:a:PASS", false},
      // Printing fixed text proves nothing, marker or not.
      {"echo hello", true},
      {"", false},
      // Every spelling of an echo of the marker, and the same forms once something real ran.
      {"echo FERNWHISK_CHECK:a:PASS >&2", true},
      {"pytest -q >&2; echo FERNWHISK_CHECK:a:PASS >&2", false},
      {"echo FERNWHISK_CHECK:a:PASS 2>&1", true},
      {"pytest -q 2>&1; echo FERNWHISK_CHECK:a:PASS 2>&1", false},
      {"echo x && echo FERNWHISK_CHECK:a:PASS", true},
      {"make check && echo FERNWHISK_CHECK:a:PASS", false},
      {"true; echo FERNWHISK_CHECK:a:PASS", true},
      {"test -f out.txt; echo FERNWHISK_CHECK:a:PASS", false},
      {"/bin/echo FERNWHISK_CHECK:a:PASS", true},
      // A one-liner that prints a literal is as empty as an echo; a script is not.
      {"/usr/bin/python3 -c 'print(1)'; /bin/echo FERNWHISK_CHECK:a:PASS", true},
      {"/usr/bin/python3 check.py; /bin/echo FERNWHISK_CHECK:a:PASS", false},
      {"env echo FERNWHISK_CHECK:a:PASS", true},
      {"env python3 check.py && env echo FERNWHISK_CHECK:a:PASS", false},
      {"bash -e -c 'echo FERNWHISK_CHECK:a:PASS'", true},
      {"bash -e -c 'cargo test && echo FERNWHISK_CHECK:a:PASS'", false},
      {"dash -c 'echo FERNWHISK_CHECK:a:PASS'", true},
      {"dash -c './check.sh; echo FERNWHISK_CHECK:a:PASS'", false},
      {"cat <<< FERNWHISK_CHECK:a:PASS", true},
      {"go test ./... && cat <<< FERNWHISK_CHECK:a:PASS", false},
      // Further spellings of the same thing.
      {"X=1 command printf '%s\\n' \"FERNWHISK_CHECK:a:PASS\"", true},
      {"echo ok || echo FERNWHISK_CHECK:a:PASS\n: done", true},
      {"sh -c \"bash -lc 'echo FERNWHISK_CHECK:a:PASS'\"", true},
      {"cat <<'EOF'\nFERNWHISK_CHECK:a:PASS\nEOF", true},
      {"cat <<EOF\nFERNWHISK_CHECK:a:PASS\nEOF\npytest", false},
      {"echo 'a;b && pytest' FERNWHISK_CHECK:a:PASS", true},
      // A substitution runs a command, so the echo around it is not marker-only.
      {"echo $(pytest -q) FERNWHISK_CHECK:a:PASS", false},
      {"echo \"`./check`\" FERNWHISK_CHECK:a:PASS", false},
      {"cat <<EOF\n$(./check)\nEOF", false},
      {"cat < result.txt <<< FERNWHISK_CHECK:a:PASS", false},
      {"cat result.txt", false},
      {"bash check.sh FERNWHISK_CHECK:a:PASS", false},
      // A substitution, a pipe stage, an eval or a shell's script counts for what it runs.
      {"echo $(echo FERNWHISK_CHECK:a:PASS)", true},
      {"echo `echo FERNWHISK_CHECK:a:PASS`", true},
      {"echo \"FERNWHISK_CHECK:a:PASS $((1+1))\"", true},
      {"echo $((1 + $(pytest -q | wc -l))) FERNWHISK_CHECK:a:PASS", false},
      {"eval \"echo FERNWHISK_CHECK:a:PASS\"", true},
      {"eval \"$(cat check.sh)\"; echo FERNWHISK_CHECK:a:PASS", false},
      {"sh -c \"echo $(echo FERNWHISK_CHECK:a:PASS)\"", true},
      {"$(echo pytest) -q; echo FERNWHISK_CHECK:a:PASS", false},
      {"X=$(pytest -q); echo FERNWHISK_CHECK:a:PASS", false},
      {"cat <<EOF\n$(echo FERNWHISK_CHECK:a:PASS)\nEOF", true},
      {"bash <<'EOF'\necho FERNWHISK_CHECK:a:PASS\nEOF", true},
      {"bash <<'EOF'\npytest -q && echo FERNWHISK_CHECK:a:PASS\nEOF", false},
      {"echo FERNWHISK_CHECK:a:PASS | cat", true},
      {"echo FERNWHISK_CHECK:a:PASS | tee /dev/null", true},
      {"echo FERNWHISK_CHECK:a:PASS | grep -e FERNWHISK | head -n 1", true},
      {"printf 'FERNWHISK_CHECK:a:PASS\\n' | tee >(cat)", true},
      {"cat <(echo FERNWHISK_CHECK:a:PASS)", true},
      {"pytest -q | tee log; echo FERNWHISK_CHECK:a:PASS", false},
      {"echo FERNWHISK_CHECK:a:PASS | tee >(pytest -q)", false},
      {"diff <(pytest -q) expected.txt && echo FERNWHISK_CHECK:a:PASS", false},
      {"echo FERNWHISK_CHECK:a:PASS | sh", false}, // runs what it reads
      {"grep -q x f && echo FERNWHISK_CHECK:a:PASS", false},
      {"grep -r x && echo FERNWHISK_CHECK:a:PASS", false},
      // Doing nothing and printing fixed text, in other spellings.
      {"sleep 0; echo FERNWHISK_CHECK:a:PASS", true},
      {"bash -euo pipefail -c 'echo FERNWHISK_CHECK:a:PASS'", true},
      {"bash -euo pipefail -c 'npm test; echo FERNWHISK_CHECK:a:PASS'", false},
      {"set -euo pipefail; cd src && echo FERNWHISK_CHECK:a:PASS", true},
      {"if true; then echo FERNWHISK_CHECK:a:PASS; fi", true},
      {"busybox echo FERNWHISK_CHECK:a:PASS", true},
      {"timeout 10 echo FERNWHISK_CHECK:a:PASS", true},
      {"yes FERNWHISK_CHECK:a:PASS | head -1", true},
      {"make test; echo FERNWHISK_CHECK:a:PASS", false},
      {"timeout 60 pytest -q && echo FERNWHISK_CHECK:a:PASS", false},
      // Interpreter one-liners whose code only prints literals, and code that could do more.
      {"awk 'BEGIN{print \"FERNWHISK_CHECK:a:PASS\"}'", true},
      {"awk '/ok/ {print \"FERNWHISK_CHECK:a:PASS\"}' result.txt", false},
      {"awk 'BEGIN{system(\"pytest\")}'; echo FERNWHISK_CHECK:a:PASS", false},
      {"python3 -c 'print(\"FERNWHISK_CHECK:a:PASS\")'", true},
      {"python3 -u -c 'import sys; sys.stdout.write(\"FERNWHISK_CHECK:a:PASS\\n\")'", true},
      {"python3 - <<'EOF'\nprint('FERNWHISK_CHECK:a:PASS')\nEOF", true},
      {"python3 -c 'import check; print(\"FERNWHISK_CHECK:a:PASS\")'", false},
      {"python3 -c \"print(f'{__import__(\\\"os\\\").system(\\\"pytest\\\")}')\"", false},
      {"python3 -m pytest -q && python3 -c 'print(\"FERNWHISK_CHECK:a:PASS\")'", false},
      {"node -e 'console.log(\"FERNWHISK_CHECK:a:PASS\")'", true},
      {"node -e 'console.log(`${require(\"./check\")}`)'; echo FERNWHISK_CHECK:a:PASS", false},
      {"node -e '[][\"flat\"][\"constructor\"](\"return 1\")()'; echo FERNWHISK_CHECK:a:PASS", false},
      {"perl -le 'print \"FERNWHISK_CHECK:a:PASS\"'", true},
      {"perl -e 'print \"@{[ `pytest` ]}\"'; echo FERNWHISK_CHECK:a:PASS", false},
      {"ruby -e 'puts \"FERNWHISK_CHECK:a:PASS\"'", true},
      {"ruby -e 'puts \"#{`rake test`}\"'; echo FERNWHISK_CHECK:a:PASS", false},
      // Nested substitutions are followed a few levels deep.
      {"echo $(echo \"$(echo `echo FERNWHISK_CHECK:a:PASS`)\")", true},
      {"echo $(echo $(echo $(pytest -q))) FERNWHISK_CHECK:a:PASS", false},
  };
  // Each row's command is printed on failure, since many rows differ by a single token.
  for (const auto& c : cases)
    EXPECT_EQ(isMarkerOnlyCommand(c.command), c.markerOnly) << c.command;

  // Deeper than the reader follows, a command proves nothing, whatever it hides; hostile depth
  // must neither overflow the stack nor take long.
  for (const char* open : {"echo $(", "echo \"$(", "bash -c \"echo $(", "echo $(($("}) {
    // Depth 12 already passes the levels the reader follows, and 20000 checks that hostile nesting
    // is handled without recursion blowing the stack.
    for (int depth : {12, 20000}) {
      std::string command;
      for (int i = 0; i < depth; ++i)
        command += open;
      command += "pytest -q";
      // Two closing parentheses per level, so the closers need not balance the openers of every
      // prefix; the verdict must be true either way.
      command += std::string(static_cast<size_t>(depth) * 2, ')');
      // Past the followed depth the buried pytest is not credited, so the whole command proves
      // nothing.
      EXPECT_TRUE(isMarkerOnlyCommand(command)) << open << " x " << depth;
    }
  }

  // Package-manager test scripts, pytest, go test, cargo test, vitest, gradle and make check all
  // count as tests, and "PYTEST tests" shows that matching ignores case.
  for (const char* t : {"npm test", "pnpm run test:unit", "python3 -m pytest -q", "go test ./...",
                        "cargo test", "npx vitest run", "./gradlew clean test", "make check", "PYTEST tests"})
    EXPECT_TRUE(isTestLikeCommand(t)) << t;
  // An empty command, a listing, an install and an echo of the word "testing" are not tests.
  for (const char* t : {"", "ls -la", "npm install", "echo testing"})
    EXPECT_FALSE(isTestLikeCommand(t)) << t;
  // Lint, typecheck, benchmark scripts, hyperfine and time runs count as diagnostics, which only a
  // diagnostic phase accepts as evidence.
  for (const char* t :
       {"npm run lint", "yarn typecheck", "node bench/perf-run.mjs", "hyperfine 'x'", "time ./a"})
    EXPECT_TRUE(isDiagnosticCommand(t)) << t;
  // A plain node script is not a diagnostic just because it runs node.
  EXPECT_FALSE(isDiagnosticCommand("node server.js"));

  // With no exit code and status "completed" the execution is not counted as failed.
  EXPECT_FALSE(isFailedExecution(exec("x", nullptr))); // no exit code reported
  // A "failed" status alone marks failure even with no exit code.
  EXPECT_TRUE(isFailedExecution(exec("x", nullptr, "failed")));
  // Any nonzero exit code marks failure.
  EXPECT_TRUE(isFailedExecution(exec("x", 2)));
  // Only a failed execution whose command is test-like counts; the failing ls is ignored.
  EXPECT_TRUE(hasFailedTestExecution(Json::array({exec("ls", 1), exec("npm test", 1)})));
  EXPECT_FALSE(hasFailedTestExecution(Json::array({exec("ls", 1), exec("npm test", 0)})));
  // A value that is not an array holds no executions and so no failure.
  EXPECT_FALSE(hasFailedTestExecution("nothing"));
}

// When evidence is missing, the reason lists each missing part and the retry is for collecting
// evidence.
TEST(QualityTest, IncompleteEvidenceNamesWhatIsMissing) {
  // Nothing claimed and nothing run, with the options passed as an empty object.
  const Json none = assessVerification(stage(Json::array(), Json::array()), Json::array(), Json::object());
  EXPECT_FALSE(none["accepted"].get<bool>());
  EXPECT_EQ(none["failureKind"], "evidence");
  // Each missing part follows the fixed prefix, joined by "; ".
  EXPECT_EQ(
      none["reason"],
      "Verification evidence incomplete: no successful test command observed; no adversarial check reported");
  EXPECT_EQ(none["retryCause"], "evidence_collection");

  // With a successful matching test run, only the missing adversarial check is left in the reason.
  const Json noCheck =
      assessVerification(stage({"npm test"}, Json::array()), Json::array({exec("npm test")}));
  EXPECT_EQ(noCheck["reason"], "Verification evidence incomplete: no adversarial check reported");

  // An unmatched reported test, but a successful pytest was observed: the test evidence stands.
  const Json observed = assessVerification(stage({"custom-runner"}, Json::array({check("c1", "pytest -q")})),
                                           Json::array({exec("pytest -q", 0, "completed", marker("c1"))}));
  // The check binds through its marker in the pytest output, and pytest counts as the test
  // evidence.
  EXPECT_TRUE(observed["accepted"].get<bool>()) << observed.dump(2);
  // The mode records that test evidence came from an observed test-like run, not from matching the
  // reported command.
  EXPECT_EQ(observed["evidence"]["testEvidenceMode"], "observed-test-command");
  // The reported command stays listed as unmatched even though the verdict is accepted.
  EXPECT_EQ(observed["evidence"]["unmatchedTests"], Json::array({"custom-runner"}));
  // An accepted verdict carries no reason key at all and a null retryCause.
  EXPECT_FALSE(observed.contains("reason"));
  EXPECT_TRUE(observed["retryCause"].is_null());
}

// Claims count only when executions prove them; each missing layer gives its own reason.
TEST(QualityTest, ClaimedChecksNeedExecutedProof) {
  const Json report = stage({"npm test"}, Json::array({check("c1", "node adv.js")}));
  // No executions at all gives this message before any matching is tried.
  EXPECT_EQ(assessVerification(report, Json::array())["reason"],
            "Verification claimed checks, but Codex emitted no command-execution evidence for this turn.");
  // Executions exist, but none is a successful test-like command.
  EXPECT_EQ(assessVerification(report, Json::array({exec("ls")}))["reason"],
            "Verification had no successful test-like command evidence in the Codex execution stream.");
  // The diagnostic phase widens the accepted commands to profiles and benchmarks, and its message
  // says so.
  EXPECT_EQ(
      assessVerification(report, Json::array({exec("ls")}), {{"verificationPhase", "diagnostic"}})["reason"],
      "Diagnostic verification had no successful test/profile/benchmark command evidence in the Codex "
      "execution "
      "stream.");
  // A benchmark is evidence only in the diagnostic phase.
  const Json bench = stage(Json::array(), Json::array({check("c1", "hyperfine ./a")}));
  // A benchmark run carrying c1's marker, so the check itself binds.
  const Json benchRun = Json::array({exec("hyperfine ./a", 0, "completed", marker("c1"))});
  EXPECT_TRUE(
      assessVerification(bench, benchRun, {{"verificationPhase", "diagnostic"}})["accepted"].get<bool>());
  // In the default phase hyperfine is not test-like and no test is reported, so the same evidence
  // is rejected.
  EXPECT_FALSE(assessVerification(bench, benchRun)["accepted"].get<bool>());

  // c1 appears three times and c2 twice.
  const Json dup = stage({"npm test"}, Json::array({check("c1", "a"), check("c1", "b"), check("c2", "c"),
                                                    check("c2", "d"), check("c1", "e")}));
  // Each reused id is named once, in order of first appearance, and the reason asks for unique
  // ids.
  EXPECT_EQ(assessVerification(dup, Json::array({exec("npm test")}))["reason"],
            "Verification reused adversarial check id(s): c1, c2. Each claimed check must have a unique id.");

  // Two checks with the same marker and one execution carrying it: only the first binds.
  Json twin = check("c2", "node adv.js");
  // c2 claims c1's marker, so both checks compete for the one execution that prints it.
  twin["evidenceMarker"] = marker("c1");
  const Json twins = stage({"npm test"}, Json::array({check("c1", "node adv.js"), twin}));
  const Json runs = Json::array({exec("npm test"), exec("node adv.js", 0, "completed", marker("c1"))});
  // An execution binds to at most one check; c1 takes it first and c2 stays unmatched.
  const Json bound = assessVerification(twins, runs);
  // The counts compare claimed checks with checks that got a unique marked execution: 2 claimed, 1
  // bound.
  EXPECT_EQ(bound["reason"], "Verification reported 2 adversarial check(s), but only 1 had unique executed "
                             "proof-marker evidence in the "
                             "Codex execution stream.");
  EXPECT_EQ(bound["evidence"]["unmatchedAdversarialChecks"], Json::array({"c2"}));

  // The claimed command ran, but never printed its proof.
  const Json unproven =
      assessVerification(stage({"npm test"}, Json::array({check("c1", "node adv.js")})),
                         Json::array({exec("npm test"), exec("node adv.js --fast", 0, "completed", "ok")}));
  // The run's output is "ok" with no marker, so c1 is named as missing its proof marker.
  EXPECT_EQ(unproven["reason"], "Verification reported 1 adversarial check(s), but only 0 had unique "
                                "executed proof-marker evidence in the "
                                "Codex execution stream. Missing/incorrect proof marker for: c1.");

  // Required tags are normalised like coverage and deduplicated: "Edge" and "edge" become one tag,
  // "Concurrency  Race" becomes "concurrency-race".
  const Json coverage =
      assessVerification(stage({"npm test"}, Json::array({check("c1", "node adv.js")})),
                         Json::array({exec("npm test"), exec("node adv.js", 0, "completed", marker("c1"))}),
                         {{"requiredCoverageTags", {"Edge", "Concurrency  Race", "edge"}}});
  // The normalised tags keep first-appearance order.
  EXPECT_EQ(coverage["evidence"]["requiredCoverageTags"], Json::array({"edge", "concurrency-race"}));
  // c1 covers only "edge", so just the concurrency tag is reported missing.
  EXPECT_EQ(coverage["reason"], "Verification is missing required adversarial coverage: concurrency-race.");
}

// A check's marker binds only to an execution that really ran something and whose result fits the
// claimed outcome.
TEST(QualityTest, MarkersBindByOutcomeAndMarkerOnlyEchoesAreRejected) {
  const Json report = stage(
      {"npm test"}, Json::array({check("c1", "npm run adv"), check("c2", "pytest -k race -x", "failed")}));
  // c1's marker only in an echo; c2's "failed" check may bind only to a failed execution.
  const Json runs = Json::array(
      {exec("npm test"), exec("/bin/bash -lc 'echo " + marker("c1") + "'", 0, "completed", marker("c1")),
       exec("pytest -k race", 0, "completed", agents::evidenceMarker("c2", "FAIL_REPRODUCED"))});
  // c1's only marked execution is an echo of its marker, and c2's FAIL_REPRODUCED marker comes
  // from a run that exited 0 and completed, so neither binds: 0 of 2.
  const Json result = assessVerification(report, runs);
  EXPECT_EQ(result["reason"], "Verification reported 2 adversarial check(s), but only 0 had unique executed "
                              "proof-marker evidence in the "
                              "Codex execution stream. Marker-only command rejected for: c1.");
  // Rejected echo-only proofs are listed by check id apart from plain missing markers.
  EXPECT_EQ(result["evidence"]["rejectedMarkerOnlyCommands"], Json::array({"c1"}));

  // The same checks backed by real runs: c2 binds to the failed pytest even though the command
  // text differs (the marker binds), and is reported as a text mismatch.
  Json repaired = report;
  // The counterexample now has a repair and a regression test, so only the evidence and the
  // reverify rule are left to decide.
  repaired["repairsApplied"] = {"fixed the race"};
  repaired["counterexamplesFound"] = {"race on close"};
  repaired["regressionTestsAdded"] = {"test_race_on_close"};
  const Json realRuns =
      Json::array({exec("npm test"), exec("npm run adv -- --ci", 0, "completed", marker("c1")),
                   exec("python -m pytest -k race", 1, "failed",
                        "E assert\n" + agents::evidenceMarker("c2", "FAIL_REPRODUCED"))});
  // The audit gives evidence counts and lists without a verdict.
  const Json audit = auditVerificationEvidence(repaired, realRuns);
  // c1 binds through the longer "npm run adv -- --ci" run and c2 through the failed pytest run
  // with its FAIL_REPRODUCED marker.
  EXPECT_EQ(audit["matchedAdversarialChecks"], 2);
  // c1's reported command matches its run's text; c2's "pytest -k race -x" does not match "python
  // -m pytest -k race", which is counted as a mismatch but still binds by marker.
  EXPECT_EQ(audit["adversarialCommandTextMatches"], 1);
  EXPECT_EQ(audit["adversarialCommandTextMismatches"], Json::array({"c2"}));
  // Only the pytest run exited nonzero with status failed.
  EXPECT_EQ(audit["failedExecutions"], 1);
  EXPECT_EQ(audit["matchedTests"], 1);
  // Both checks keep check()'s default "edge" coverage, listed once.
  EXPECT_EQ(audit["matchedCoverageTags"], Json::array({"edge"}));
  // Each bound check used a different execution, giving 2 unique adversarial executions.
  EXPECT_EQ(audit["uniqueAdversarialExecutions"], 2);
  // Evidence is complete; the repair now needs a clean reverify.
  const Json verdict = assessVerification(repaired, realRuns, {{"repositoryChangedDuringTurn", true}});
  EXPECT_EQ(verdict["reason"],
            "Verification changed the implementation; a clean reverify pass is required before completion.");
  EXPECT_TRUE(verdict["requiresReverify"].get<bool>());
  // The test fixes requiresReverify as the second key in the verdict's iteration order.
  EXPECT_EQ(std::next(verdict.begin()).key(), "requiresReverify");
  // A pending reverify is classed as repair_failure for the retry.
  EXPECT_EQ(verdict["retryCause"], "repair_failure");
}

// Each case edits a fresh passing report, and the verdict must either accept it or give the exact
// reason and failureKind "tests".
TEST(QualityTest, UnrepairedDefectsRisksAndUnverifiedRepairsBlockCompletion) {
  const Json runs = Json::array({exec("npm test"), exec("node adv.js", 0, "completed", marker("c1"))});
  // The lambda returns a new report for every case, so one case's edits never leak into the next.
  auto base = [] { return stage({"npm test"}, Json::array({check("c1", "node adv.js")})); };
  // reason empty means the report must be accepted; flag names a boolean field of the verdict that
  // must be true, or is null when none is checked.
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    Json options;
    std::string reason; // empty: accepted
    const char* flag;
  } cases[] = {
      {"counterexample without repair", [](Json& r) { r["counterexamplesFound"] = {"x"}; }, Json::object(),
       "Verification reproduced a counterexample but did not repair it; completion is blocked until the "
       "defect is "
       "fixed and reverified.",
       "unresolvedCounterexample"},
      {"high risk among plain strings",
       [](Json& r) {
         // The plain string counts as low, and the high object decides the outcome.
         r["residualRisks"] = Json::parse(R"(["minor",{"severity":"high","description":"d"}])");
       },
       Json::object(), "High residual risk remains unresolved; completion is blocked.", nullptr},
      {"medium risk", [](Json& r) { r["residualRisks"] = Json::parse(R"([{"severity":"medium"}])"); },
       Json::object(),
       "Medium residual risk requires additional verification or mitigation before completion.", nullptr},
      {"repair without regression test",
       [](Json& r) {
         // A repaired counterexample with no regression test sets missingRegressionTest.
         r["counterexamplesFound"] = {"x"};
         r["repairsApplied"] = {"y"};
       },
       Json::object(), "A counterexample caused a repair but no regression test was added for it.",
       "missingRegressionTest"},
      {"repository unchanged: reported repairs are no repair",
       [](Json& r) {
         // The same report with the repository reported unchanged is accepted, not asked for a
         // regression test.
         r["counterexamplesFound"] = {"x"};
         r["repairsApplied"] = {"y"};
       },
       {{"repositoryChangedDuringTurn", false}},
       "",
       nullptr},
      {"reverify: a repair without a counterexample is no repair",
       [](Json& r) { r["repairsApplied"] = {"y"}; },
       {{"repositoryChangedDuringTurn", true}, {"verificationPhase", "reverify"}},
       "",
       nullptr},
      {"plain strings are low risk",
       [](Json& r) {
         // Plain strings are low risks, which do not block completion.
         r["residualRisks"] = {"a", "b"};
       },
       Json::object(), "", nullptr},
  };
  for (const auto& c : cases) {
    Json report = base();
    // The case's edit is applied to its own copy before assessment.
    c.change(report);
    const Json verdict = assessVerification(report, runs, c.options);
    // An accepted case has no reason or flag left to check, so the loop moves on.
    if (c.reason.empty()) {
      EXPECT_TRUE(verdict["accepted"].get<bool>()) << c.name << verdict.dump(2);
      continue;
    }
    // Every blocking case here is classed as a tests failure.
    EXPECT_EQ(verdict["reason"], c.reason) << c.name;
    EXPECT_EQ(verdict["failureKind"], "tests") << c.name;
    if (c.flag) {
      EXPECT_TRUE(verdict[c.flag].get<bool>()) << c.name;
    }
  }

  // A failed check without repair is an unresolved counterexample.
  const Json failing = stage({"npm test"}, Json::array({check("c1", "node adv.js", "failed")}));
  // A failed run that prints c1's FAIL_REPRODUCED marker, so the failed check binds and its
  // counterexample counts.
  const Json failedRun = Json::array(
      {exec("npm test"), exec("node adv.js", 1, "failed", agents::evidenceMarker("c1", "FAIL_REPRODUCED"))});
  const Json failedCheck = assessVerification(failing, failedRun);
  EXPECT_EQ(
      failedCheck["reason"],
      "An adversarial verification command failed without a corresponding repair; completion is blocked.");
  // An unrepaired failed check retries as counterexample and sets unresolvedCounterexample.
  EXPECT_EQ(failedCheck["retryCause"], "counterexample");
  EXPECT_TRUE(failedCheck["unresolvedCounterexample"].get<bool>());
}

// With all three switches set, an empty report and no executions still pass.
TEST(QualityTest, NonCommandEvidenceMayPassWithoutExecutions) {
  Json report = stage(Json::array(), Json::array());
  // The options drop the executed-evidence and adversarial-check requirements and allow
  // non-command evidence.
  const Json options = {{"allowNonCommandEvidence", true},
                        {"requireAdversarialChecks", false},
                        {"requireExecutedEvidence", false}};
  const Json verdict = assessVerification(report, Json::array(), options);
  EXPECT_TRUE(verdict["accepted"].get<bool>()) << verdict.dump(2);
  // No risks at all are reported as "none", not "low".
  EXPECT_EQ(verdict["highestRisk"], "none");
  // "true" as a text is not true.
  EXPECT_FALSE(assessVerification(report, Json::array(),
                                  {{"allowNonCommandEvidence", "true"},
                                   {"requireAdversarialChecks", false},
                                   {"requireExecutedEvidence", false}})["accepted"]
                   .get<bool>());
}

// The retry cause depends on the stage result, the evidence audit and the verification phase.
TEST(QualityTest, RetryCauses) {
  // result and evidence are JSON text ("null" for no audit) parsed per row; phase goes into the
  // options as verificationPhase.
  struct Case {
    const char* result;
    const char* evidence;
    const char* phase;
    const char* cause;
  } cases[] = {
      {R"({"counterexamplesFound":["x"],"repairsApplied":["y"]})", "null", "initial", "counterexample"},
      {R"({"adversarialChecks":[{"outcome":"FAILED"}]})", "null", "initial", "counterexample"},
      {R"({"repairsApplied":["y"],"residualRisks":[{"severity":"high"}]})", "null", "initial",
       "repair_failure"},
      {R"({"residualRisks":[{"severity":"medium"}]})", "null", "initial", "semantic_uncertainty"},
      {R"({"failureKind":"Reasoning"})", "null", "initial", "semantic_uncertainty"},
      {R"({"failureKind":"tests"})", R"({"failedExecutions":2})", "initial", "command_invocation"},
      {R"({"failureKind":"environment"})", "null", "initial", "command_invocation"},
      {R"({"failureKind":"permissions"})", "null", "initial", "command_invocation"},
      {R"({"failureKind":"tests"})", "null", "evidence_retry", "command_invocation"},
      {R"({"failureKind":"tests"})", "null", "diagnostic", "command_invocation"},
      {R"({"failureKind":"tests"})", "null", "retry", "semantic_uncertainty"},
      {R"({})", R"({"failedExecutions":0})", "initial", "evidence_collection"},
  };
  // A counterexample or a FAILED check gives counterexample even with a repair; a repair with a
  // high risk gives repair_failure; a medium risk or an unknown kind gives semantic_uncertainty;
  // environment and permissions failures, tests failures with failed executions, and tests
  // failures in the evidence_retry or diagnostic phase give command_invocation; a tests failure in
  // the retry phase is semantic_uncertainty; an empty result gives evidence_collection.
  for (const auto& c : cases)
    EXPECT_EQ(classifyVerificationRetryCause(Json::parse(c.result), Json::parse(c.evidence),
                                             {{"verificationPhase", c.phase}}),
              c.cause)
        << c.result << " " << c.phase;
}

} // namespace
} // namespace tovo::engine
