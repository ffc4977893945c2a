/*
 * Exercises the doctor report and its individual checks, the live model probes, and provider
 * detection, each against the scripted fake agent. Each FakeAgent writes a JSON scenario into the
 * fixture's temp folder and points the environment at it. Its calls() reads back the invocations
 * recorded next to that scenario. The order of doctorChecks is relied on by index throughout: 1 is
 * the CLI, 2 is login and 3 is the working directory, matching the line order of the printed
 * report.
 */
#include "agents/doctor.hpp"

#include "config/config.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "fake_agent_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <unistd.h>

namespace tovo::agents {
namespace {

using test::FakeAgent;
using test::TempDir;

// Scenario for one failed Codex turn: the error event carries the message the probe reports,
// followed by turn.failed, and the process exits with exitCode (1 unless given).
Json codexFailure(const std::string& message, int exitCode = 1) {
  return Json{
      {"stdout", Json::array({Json{{"type", "thread.started"}, {"thread_id", "t"}},
                              Json{{"type", "error"}, {"message", message}}, Json{{"type", "turn.failed"}}})},
      {"exitCode", exitCode}};
}
// Scenario for a successful Codex turn whose last message is the "OK" the probe prompt asks for.
Json codexOk() {
  return Json{{"stdout", test::codexOkLines("t")}, {"lastMessage", "OK"}};
}

class DoctorTest : public ::testing::Test {
protected:
  // Goes through loadConfig rather than building a Config by hand, so the reports below show the
  // bundled catalogue's tiers and models.
  config::Config configFor(const std::string& provider, const std::string& program) {
    return config::loadConfig(Json{{"provider", provider}, {"providerBinary", program}});
  }
  // Built at call time from the process's current directory, so the expected text matches wherever
  // the test binary runs.
  std::string cwdLine() const { return "✓ Working directory: " + currentDir() + "\n"; }

  // DetectProvidersFollowsTheCatalogue sets PATH through this member's env().
  test::CleanEnvironment m_clean;
  TempDir m_work;
};

// The whole report is compared byte for byte: a header, four ✓ check lines, then the catalogue and
// the four-tier capability map. The login detail is the login command's stdout without its
// trailing newline.
TEST_F(DoctorTest, CodexReport) {
  FakeAgent fake(m_work, Json{{"version", "codex-cli 0.177.3"},
                              {"login", {{"exitCode", 0}, {"stdout", "Logged in using an API key\n"}}}});
  std::ostringstream out;
  EXPECT_TRUE(doctor(configFor("codex", fake.program()), out));
  EXPECT_EQ(out.str(), "Tovo doctor · Codex\n\n"
                       "✓ Runtime: tovo-ai 0.8.7 (native)\n"
                       "✓ Codex CLI: codex-cli 0.177.3\n"
                       "✓ Codex login: Logged in using an API key\n" +
                           cwdLine() +
                           "\nModel catalogue: bundled · 2026.10.05.1\n"
                           "Capability map:\n"
                           "  cheap   gpt-6-luna · efforts low/medium/high\n"
                           "  routine gpt-6-luna · efforts low/medium/high\n"
                           "  strong  gpt-6.1-sol · efforts low/medium/high\n"
                           "  max     gpt-6-astra · efforts low/medium/high\n");
}

// Each scenario gets its own file name, so its recorded calls (name plus ".calls.jsonl") stay
// apart from the other scenarios in the same folder.
TEST_F(DoctorTest, FailingChecks) {
  {
    // A silent successful login check, then a failing one.
    FakeAgent fake(m_work, Json{{"version", "codex-cli 1"}, {"login", {{"exitCode", 0}}}}, "silent.json");
    const auto checks = doctorChecks(configFor("codex", fake.program()));
    // When login exits 0 but prints nothing, the detail falls back to this fixed wording.
    EXPECT_EQ(checks.at(2).detail, "login status returned OK");
  }
  {
    FakeAgent fake(
        m_work, Json{{"version", "codex-cli 1"}, {"login", {{"exitCode", 1}, {"stderr", "Not logged in"}}}},
        "out.json");
    std::ostringstream out;
    // A failing login check makes doctor return false. The line tells the user what to run instead
    // of echoing the "Not logged in" stderr.
    EXPECT_FALSE(doctor(configFor("codex", fake.program()), out));
    EXPECT_NE(out.str().find("\n✗ Codex login: Run: codex login\n"), std::string::npos) << out.str();
  }
  const std::string missing = m_work.file("no-such-codex");
  // With no binary at the path, the CLI check names the missing path, and the login check, which
  // needs the same binary, fails too.
  const auto checks = doctorChecks(configFor("codex", missing));
  EXPECT_FALSE(checks.at(1).ok);
  EXPECT_EQ(checks.at(1).detail, "Not executable: " + missing);
  EXPECT_FALSE(checks.at(2).ok);

  // A replaced tier model is named in the capability map.
  FakeAgent fake(m_work, Json{{"version", "v"}, {"login", {{"exitCode", 0}}}}, "map.json");
  config::Config cfg = configFor("codex", fake.program());
  // Setting replacementOf on the tier's model adds a "· replaces <old>" suffix to that tier's line
  // only.
  cfg.modelFor("strong")->replacementOf = "gpt-6-sol-old";
  std::ostringstream out;
  // The return value is not checked here; only the capability-map line matters.
  doctor(cfg, out);
  EXPECT_NE(out.str().find("  strong  gpt-6.1-sol · efforts low/medium/high · replaces gpt-6-sol-old\n"),
            std::string::npos);
}

// The process is moved into a folder that is then deleted, so its current directory no longer
// exists while the checks run.
TEST_F(DoctorTest, DeletedWorkingDirectoryIsNotReadableOrWritable) {
  FakeAgent fake(m_work, Json{{"version", "v"}, {"login", {{"exitCode", 0}}}});
  const auto config = configFor("codex", fake.program());
  const std::string before = currentDir();
  const std::string gone = m_work.file("gone");
  ensureDir(gone);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  removeTree(gone);
  const auto checks = doctorChecks(config);
  // The process changes back to the saved directory before any expectation, so later tests do not
  // run from the deleted folder.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_EQ(checks.at(3).name, "Working directory");
  EXPECT_FALSE(checks.at(3).ok);
  EXPECT_EQ(checks.at(3).detail, "Current directory is not readable/writable");
}

// For Claude there is no login command: the authentication line is fixed text. Every tier offers
// only medium effort, and the report ends with the experimental warning.
TEST_F(DoctorTest, ClaudeReportIsFlaggedExperimental) {
  FakeAgent fake(m_work, Json{{"version", "2.1.347 (Claude Code)"}});
  std::ostringstream out;
  EXPECT_TRUE(doctor(configFor("claude", fake.program()), out));
  EXPECT_EQ(out.str(),
            "Tovo doctor · Claude\n\n"
            "✓ Runtime: tovo-ai 0.8.7 (native)\n"
            "✓ Claude CLI: 2.1.347 (Claude Code)\n"
            "✓ Claude authentication: Verified by Claude Code on first model probe/run\n" +
                cwdLine() +
                "\nModel catalogue: bundled · 2026.10.05.1\n"
                "Capability map:\n"
                "  cheap   sonnet · efforts medium\n"
                "  routine sonnet · efforts medium\n"
                "  strong  opus · efforts medium\n"
                "  max     opus · efforts medium\n"
                "\n△ Provider adapter is experimental; calibrate on non-critical work before production "
                "use.\n");
  // The only invocation is the version query.
  EXPECT_TRUE(fake.calls().size() == 1) << "no login check for claude";
}

// Codex probes all four tiers even though cheap and routine share a model, because their efforts
// differ (low vs medium). That gives four calls.
TEST_F(DoctorTest, CodexProbesEveryDistinctModel) {
  FakeAgent fake(m_work, codexOk());
  std::ostringstream out;
  const std::string folder = m_work.path();
  EXPECT_TRUE(probeModels(configFor("codex", fake.program()), folder, out));
  EXPECT_EQ(out.str(), "\nLive model probes (tiny Codex turns):\n"
                       "✓ cheap   gpt-6-luna · low\n"
                       "✓ routine gpt-6-luna · medium\n"
                       "✓ strong  gpt-6.1-sol · medium\n"
                       "✓ max     gpt-6-astra · medium\n");
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 4u);
  // The first call is the cheap tier, which is why its effort is "low".
  const auto argv = calls[0]["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(calls[0]["cwd"], folder);
  EXPECT_EQ(argv.back(), "Reply with exactly OK. Do not inspect or modify files.");
  for (const char* expected : {"--skip-git-repo-check", "--ephemeral", "read-only",
                               "model_reasoning_effort=\"low\"", "approval_policy=\"never\""})
    EXPECT_NE(std::find(argv.begin(), argv.end(), expected), argv.end()) << expected;
  // The probe asks for a plain reply, so no output schema is passed.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--output-schema"), argv.end());
}

// Routine repeats cheap's sonnet/medium and max repeats strong's opus/medium. The repeats are
// listed with ↳ and not run, leaving two calls.
TEST_F(DoctorTest, ClaudeProbesSkipRepeatedModels) {
  FakeAgent fake(
      m_work,
      Json{{"stdout", Json::array({Json{{"type", "result"}, {"subtype", "success"}, {"result", "OK"}}})}});
  std::ostringstream out;
  EXPECT_TRUE(probeModels(configFor("claude", fake.program()), m_work.path(), out));
  EXPECT_EQ(out.str(), "\nLive model probes (tiny Claude turns):\n"
                       "✓ cheap   sonnet · medium\n"
                       "↳ routine sonnet · medium — same model/effort already probed\n"
                       "✓ strong  opus · medium\n"
                       "↳ max     opus · medium — same model/effort already probed\n");
  EXPECT_EQ(fake.calls().size(), 2u);
}

// A usage-limit failure counts as a provider-wide blocker and stops the remaining probes. With
// four tiers: a failure at index 0 skips 3, at index 2 skips 1 (singular wording), and at index 3,
// the last probe, there is nothing left to skip, so no blocker line appears.
TEST_F(DoctorTest, GlobalBlockerStopsTheProbes) {
  const std::string limit = "You've hit your usage limit. Upgrade to Pro.";
  struct Case {
    int failingProbe;
    std::string blockerLine;
  };
  const std::vector<Case> cases = {
      {0, "↳ Global provider blocker detected (usage_limit); skipped 3 remaining probes.\n"},
      {2, "↳ Global provider blocker detected (usage_limit); skipped 1 remaining probe.\n"},
      {3, ""},
  };
  for (const auto& c : cases) {
    // One scenario turn per probe, in order: failingProbe successes, then the failure.
    Json turns = Json::array();
    for (int i = 0; i < c.failingProbe; ++i)
      turns.push_back(codexOk());
    turns.push_back(codexFailure(limit));
    FakeAgent fake(m_work, Json{{"turns", turns}}, "limit" + std::to_string(c.failingProbe) + ".json");
    std::ostringstream out;
    EXPECT_FALSE(probeModels(configFor("codex", fake.program()), m_work.path(), out));
    const std::string text = out.str();
    // The failing probe's line ends with " — " and the error message, then the blocker line, if
    // any, closes the output.
    EXPECT_TRUE(endsWith(text, " — " + limit + "\n" + c.blockerLine)) << text;
    // No call is made after the failing probe.
    EXPECT_EQ(fake.calls().size(), static_cast<size_t>(c.failingProbe + 1));
  }
}

// How each failure detail is derived. Exit 0 with a failed item still reads "Codex item failed".
// Runs of whitespace and line breaks collapse to single spaces. The stdin notice on stderr is
// dropped and the rest is trimmed. A long message keeps only its last 420 characters.
TEST_F(DoctorTest, FailedProbeDetails) {
  const std::string longMessage = "start " + std::string(1000, 'y') + " end";
  Json turns = Json::array({
      // Exit 0 with a failed item still fails the probe.
      Json{{"stdout",
            Json::array({Json{{"type", "item.completed"}, {"item", {{"type", "x"}, {"status", "failed"}}}},
                         Json{{"type", "turn.completed"}}})}},
      codexFailure("  spread\n\tover   lines  "),
      Json{{"stderr", "Reading additional input from stdin...\n  model exploded \n"}, {"exitCode", 2}},
      codexFailure(longMessage),
  });
  FakeAgent fake(m_work, Json{{"turns", turns}});
  std::ostringstream out;
  EXPECT_FALSE(probeModels(configFor("codex", fake.program()), m_work.path(), out));
  const auto lines = splitLines(out.str());
  // The four probe lines sit at indices 2–5, after the blank line and the header.
  ASSERT_EQ(lines.size(), 7u) << out.str();
  EXPECT_EQ(lines[2], "✗ cheap   gpt-6-luna · low — Codex item failed");
  EXPECT_EQ(lines[3], "✗ routine gpt-6-luna · medium — spread over lines");
  EXPECT_EQ(lines[4], "✗ strong  gpt-6.1-sol · medium — model exploded");
  EXPECT_EQ(lines[5], "✗ max     gpt-6-astra · medium — " + lastChars(longMessage, 420));

  // A non-zero exit with no output at all reports just the exit code.
  FakeAgent silent(m_work, Json{{"exitCode", 3}}, "silent.json");
  std::ostringstream out2;
  probeModels(configFor("codex", silent.program()), m_work.path(), out2);
  EXPECT_NE(out2.str().find("✗ cheap   gpt-6-luna · low — Codex exited 3\n"), std::string::npos)
      << out2.str();
}

// A probe that cannot start fails with a detail naming the missing path. It is not treated as a
// global blocker, so every tier through max is still tried.
TEST_F(DoctorTest, ProbeThatCannotStartIsReportedAndTheRestContinue) {
  const std::string missing = m_work.file("gone");
  std::ostringstream out;
  EXPECT_FALSE(probeModels(configFor("codex", missing), m_work.path(), out));
  const auto lines = splitLines(out.str());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_TRUE(startsWith(lines[2], "✗ cheap   gpt-6-luna · low — ")) << lines[2];
  EXPECT_NE(lines[2].find(missing), std::string::npos);
  EXPECT_TRUE(startsWith(lines[5], "✗ max     gpt-6-astra · medium — "));
}

TEST_F(DoctorTest, DetectProvidersFollowsTheCatalogue) {
  // The bin folder holds only a "claude" link to the fake agent, so "codex" is not found there.
  const std::string bin = test::fakeAgentBin(m_work, {"claude"});
  // The scenario's "versions" gives the version text per agent name.
  FakeAgent fake(m_work, Json{{"versions", {{"claude", "2.1.347 (Claude Code)"}}}});
  m_clean.env().set("PATH", bin + ":/usr/bin:/bin");
  const Json catalog = {{"providers",
                         {{"codex", {{"label", "OpenAI Codex"}, {"binary", "codex"}, {"status", "stable"}}},
                          {"claude", {{"label", "Anthropic Claude Code"}, {"status", "experimental"}}},
                          {"other", Json::object()}}}};
  // One entry per catalogue provider, in catalogue order, whether installed or not. A missing
  // binary defaults to the provider id, and "other", with an empty entry, gets its id as label and
  // "unknown" status.
  const auto detected = detectProviders(catalog);
  ASSERT_EQ(detected.size(), 3u);
  EXPECT_EQ(detected[0].toJson(), (Json{{"id", "codex"},
                                        {"label", "OpenAI Codex"},
                                        {"status", "stable"},
                                        {"binary", "codex"},
                                        {"installed", false},
                                        {"version", nullptr}}));
  EXPECT_EQ(detected[1].toJson(), (Json{{"id", "claude"},
                                        {"label", "Anthropic Claude Code"},
                                        {"status", "experimental"},
                                        {"binary", "claude"},
                                        {"installed", true},
                                        {"version", "2.1.347 (Claude Code)"}}));
  EXPECT_EQ(detected[2].label, "other");
  EXPECT_EQ(detected[2].status, "unknown");

  EXPECT_EQ(binaryVersion("claude"), "2.1.347 (Claude Code)");
  // binaryVersion returns an empty optional when the binary is not found on PATH.
  EXPECT_FALSE(binaryVersion("codex"));
}

} // namespace
} // namespace tovo::agents
