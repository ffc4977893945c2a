// The legacy `run` command end to end: the built executable with the fake agent as codex.
#include "config/paths.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "records/ledger.hpp"
#include "records/run_state.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tovo::cli {
namespace {

using test::runTovo;
using test::TempDir;

// Path of the fake agent executable that env() sets as the agent binary.
const std::string FAKE_AGENT = std::string(TOVO_FAKES_DIR) + "/fake_agent";

class RunCommand : public ::testing::Test {
protected:
  // The project is a Git repository whose single file is committed, so runs start with no dirty
  // files.
  RunCommand() {
    ensureDir(project());
    test::initGitRepo(project());
    writeFileAtomic(joinPath(project(), "notes.txt"), "notes\n");
    test::commitAll(project(), "initial");
  }
  std::string project() const { return m_dir.file("project"); }
  // Catalogue network access is off, and the agent binary is the fake agent, which plays the turns
  // in scenario.json.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"},
            {"FERNWHISK_CODEX_BIN", FAKE_AGENT},
            {"FAKE_AGENT_SCENARIO", m_dir.file("scenario.json")},
            {"CODEX_HOME", m_dir.file("codex-home")}};
  }
  void play(const Json& turns) {
    writeFileAtomic(m_dir.file("scenario.json"), Json{{"turns", turns}}.dump());
  }
  // The test takes the presence of the fake agent's calls file as the sign that it was run.
  bool agentWasCalled() const { return fileExists(m_dir.file("scenario.json.calls.jsonl")); }
  // Ledger entry kinds of the project, in the order read from the ledger file.
  std::vector<std::string> ledgerKinds() const {
    std::vector<std::string> out;
    for (const Json& e : records::readLedgerFile(config::ledgerPath(project())))
      out.push_back(e["kind"].get<std::string>());
    return out;
  }

  TempDir m_dir;
  test::CleanEnvironment m_clean;
};

// A dry run writes run_start and route to the ledger but creates no runs folder and never calls
// the agent.
TEST_F(RunCommand, DryRunPrintsTheScoutRouteAndRunsNothing) {
  play(Json::array());
  const auto r = runTovo({"run", "--cwd", project(), "--dry-run", "Fix", "the", "typo"}, "", env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "\nTovo · automatic intelligence\nProject: " + project() +
                "\nGit: yes · 0 dirty file(s)\nScout → gpt-6-luna · low  [cheap, model 10, effort 9]\n");
  EXPECT_EQ(ledgerKinds(), (std::vector<std::string>{"run_start", "route"}));
  EXPECT_FALSE(isDirectory(project() + "/.fernwhisk/runs"));
  EXPECT_FALSE(agentWasCalled());
}

// A folder outside Git still prints the header and records run_start and route, then fails with
// exit code 1 before any run state exists.
TEST_F(RunCommand, FolderOutsideGitFailsAfterTheHeaderWithoutRunState) {
  play(Json::array());
  const std::string plain = m_dir.file("plain");
  ensureDir(plain);
  const auto r = runTovo({"run", "--cwd", plain, "Fix", "the", "typo"}, "", env());
  EXPECT_EQ(r.exitCode, 1);
  // The header ends with "Git: no" before the error is raised.
  EXPECT_TRUE(startsWith(r.out, "\nTovo · automatic intelligence\nProject: " + plain + "\nGit: no\n"))
      << r.out;
  EXPECT_EQ(r.err,
            "\nTovo error: Project directory is not a Git repository: " + plain +
                ". Run Tovo from the intended repository, use --cwd <path>, or pass --skip-git-check if a "
                "non-git project is intentional.\n");
  std::vector<std::string> kinds;
  for (const Json& e : records::readLedgerFile(config::ledgerPath(plain)))
    kinds.push_back(e["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"run_start", "route"}));
  EXPECT_FALSE(isDirectory(plain + "/.fernwhisk/runs"));
  EXPECT_FALSE(agentWasCalled());
}

TEST_F(RunCommand, PausedRunEndsWithThePausedMarkerLine) {
  const Json scout = {
      {"summary", "Plan"},
      {"stages", {{{"name", "Edit notes"}, {"goal", "Change notes.txt"}, {"action", "edit"}}}}};
  // The first turn returns the scout's one-stage plan; the second writes a 429 error to stderr and
  // exits 1, which the run takes as a rate-limit pause rather than a failure, so the exit code
  // stays 0.
  play({{{"stdout",
          {Json{{"type", "thread.started"}, {"thread_id", "thread-9"}},
           Json{{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}},
         {"lastMessage", scout.dump()}},
        {{"stdout", {Json{{"type", "thread.started"}, {"thread_id", "thread-9"}}}},
         {"stderr", "stream error: 429 Too Many Requests"},
         {"exitCode", 1}}});
  const auto r = runTovo({"run", "--cwd", project(), "Edit", "the", "notes"}, "", env());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto lines = splitLines(trim(r.out));
  ASSERT_FALSE(lines.empty());
  // The last output line is this prefix followed by one JSON object.
  const std::string prefix = "__TOVO_PAUSED__:";
  ASSERT_TRUE(startsWith(lines.back(), prefix)) << r.out;
  const Json marker = parseJsonOrThrow(lines.back().substr(prefix.size()));
  const std::string runId = marker["runId"].get<std::string>();
  EXPECT_EQ(marker["cwd"], project());
  EXPECT_TRUE(marker["usage"].is_object()); // the failed usage read is carried as it is
  const Json state = records::loadRunState(project(), runId).toJson();
  EXPECT_EQ(marker["pause"], state["pause"]);
  EXPECT_EQ(marker["pause"]["reason"], "rate_limit");
  std::vector<std::string> keys;
  for (const auto& [k, v] : marker.items())
    keys.push_back(k);
  // The expected list fixes the member order, so the test relies on Json keeping insertion order
  // rather than sorting keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"runId", "cwd", "usage", "pause"}));
}

} // namespace
} // namespace tovo::cli
