// The UI server killed in the middle of a run: its executor runs on, and every line it prints
// afterwards still reaches the run's journal, so a restarted server shows the whole run.
#include "core/files.hpp"
#include "core/text.hpp"
#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>

namespace tovo::test {
namespace {

// The helpers read the same run two ways: as a server shows it and as the on-disk journal keeps
// it.
class ServerRestart : public UiServerTest {
protected:
  // Only entries of kind line are kept, so state and other events do not affect the order checks
  // below.
  std::vector<std::string> shownLines(const std::string& uiRunId) {
    std::vector<std::string> texts;
    const Json run = get("/api/run/" + uiRunId).json();
    for (const auto& e : run["lines"])
      if (e.value("kind", "") == "line") texts.push_back(e.value("line", ""));
    return texts;
  }
  std::vector<std::string> journalLines(const std::string& jobRunId) {
    std::vector<std::string> texts;
    // The journal is keyed by the job's run id, not the UI run id, so it can be read while no
    // server is running.
    const auto journal = readFile(project.file(".fernwhisk/runs/" + jobRunId + ".events.jsonl"));
    for (const auto& line : nonEmptyLines(journal.value_or("")))
      texts.push_back(Json::parse(line).value("line", ""));
    return texts;
  }
};

TEST_F(ServerRestart, AServerKilledMidRunLosesNoLineAndARestartedOneShowsTheWholeRun) {
  // The job waits for approval, so the approve request below is accepted.
  writeState("job-1", "awaiting_approval", "2026-01-01T00:00:00.000Z");
  // The first line is printed before the kill. The waitFor step holds everything after it until
  // the server is gone, so all later output, standard error included, is produced while nothing
  // reads it.
  Json steps = {{{"out", "Step 1/2 started"}},
                {{"saveState", {{"status", "running"}, {"phase", "execution"}}}},
                {{"waitFor", flag("go")}},
                {{"out", "Step 1/2 done"}},
                {{"err", "a warning after the server died"}}};
  // These 300 lines are printed with no server reading them.
  for (int i = 0; i < 300; ++i)
    steps.push_back({{"out", "Step 2/2 line " + std::to_string(i)}});
  steps.push_back({{"out", "⏸ Paused before the last step"}});
  steps.push_back(
      {{"saveState",
        {{"status", "paused"}, {"nextIndex", 1}, {"pause", {{"reason", "usage_limit"}, {"message", "x"}}}}}});
  steps.push_back({{"touch", flag("finished")}});
  script({{"approve", steps}});

  const HttpResponse approved = post("/api/objective/approve", Json{{"runId", "job-1"}, {"runAnyway", true}});
  ASSERT_EQ(approved.status, 202) << approved.body;
  const std::string firstUiRun = approved.json()["id"];
  // The test waits until the first line is shown, so the kill falls in the middle of a run the
  // server was really following.
  ASSERT_TRUE(eventually([&] {
    const auto shown = shownLines(firstUiRun);
    return std::find(shown.begin(), shown.end(), "Step 1/2 started") != shown.end();
  }));

  // SIGKILL gives the server no chance to run any shutdown code.
  ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !server->running(); }));
  // The flag is raised only after the server has stopped, so the child's remaining steps all run
  // without a server.
  raise("go");
  // The executor goes on to its end with nobody reading what it prints.
  ASSERT_TRUE(eventually([&] { return fileExists(flag("finished")); }));

  // The restarted server uses only the default fixture variables.
  start();
  // The restarted server learns of the run only from disk and offers it under a UI run id of its
  // own.
  const Json offered = get("/api/project/resumable?cwd=" + project.path()).json()["run"];
  ASSERT_TRUE(offered.is_object());
  const std::string uiRun = offered["uiRunId"];
  std::vector<std::string> expected = {"Step 1/2 started", "Step 1/2 done",
                                       "a warning after the server died"};
  for (int i = 0; i < 300; ++i)
    expected.push_back("Step 2/2 line " + std::to_string(i));
  expected.push_back("⏸ Paused before the last step");
  ASSERT_TRUE(eventually([&] {
    const auto shown = shownLines(uiRun);
    return std::find(shown.begin(), shown.end(), expected.back()) != shown.end();
  })) << "the restarted server did not show the end of the run";
  const std::vector<std::string> shown = shownLines(uiRun);
  const std::vector<std::string> journal = journalLines("job-1");
  // at moves past each match, so each expected line must appear after the one before it. For
  // example, "Step 1/2 done" is searched for only after the position of "Step 1/2 started".
  size_t at = 0;
  for (const std::string& line : expected) {
    // Exactly once in the journal means each line is neither lost nor written twice across the
    // kill.
    EXPECT_EQ(std::count(journal.begin(), journal.end(), line), 1) << "journal: " << line;
    // Standard error is read apart from standard output: only its presence counts.
    if (line == "a warning after the server died") {
      EXPECT_EQ(std::count(shown.begin(), shown.end(), line), 1);
      continue;
    }
    const auto found = std::find(shown.begin() + static_cast<std::ptrdiff_t>(at), shown.end(), line);
    ASSERT_NE(found, shown.end()) << "not shown in order: " << line;
    at = static_cast<size_t>(found - shown.begin()) + 1;
  }
  // The paused status comes from the child's last saveState step, read after the restart.
  EXPECT_TRUE(eventually([&] { return get("/api/run/" + uiRun + "/status").json()["status"] == "paused"; }));
}

} // namespace
} // namespace tovo::test
