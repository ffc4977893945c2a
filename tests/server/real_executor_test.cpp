// The UI server supervising the real command-line executor (this very program), which drives the
// scripted fake agent.
#include "engine/loop_support.hpp"
#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

namespace tovo::test {
namespace {

using engine::test::codexTurn;
using engine::test::stageOutput;

const std::string THREAD = "thread-ui";

Json scout() {
  auto stage = [](const char* name, const char* action) {
    return Json{{"name", name},     {"goal", name},
                {"action", action}, {"complexity", 30},
                {"reasoning", 30},  {"risk", 10},
                {"ambiguity", 10},  {"scope", 10},
                {"mechanical", 30}, {"verificationDifficulty", 20}};
  };
  return {{"summary", "Read, then change the adder"},
          {"complexity", 30},
          {"risk", 10},
          {"ambiguity", 10},
          {"scope", 10},
          {"requiresDeepReasoning", false},
          {"stages", {stage("Read the adder", "read"), stage("Change the adder", "edit")}},
          {"successCriteria", {"the adder changed"}}};
}

class RealExecutor : public UiServerTest {
protected:
  void SetUp() override {
    initGitRepo(project.path());
    project.write("calc.py", "def add(a, b):\n    return a + b\n");
    commitAll(project.path(), "initial");
    std::vector<Json> turns = {codexTurn(THREAD, {1000, 200, 100}, scout()),
                               codexTurn(THREAD, {2000, 400, 150}, stageOutput("completed", "Read it"))};
    Json crashed = codexTurn(THREAD, {3000, 600, 200}, Json());
    crashed.erase("lastMessage");
    crashed["exitCode"] = 1;
    crashed["stderr"] = "codex: sandbox helper exited unexpectedly\n";
    turns.push_back(crashed);
    agent.write("scenario.json", Json{{"turns", turns}}.dump());
    start({{"TOVO_UI_CHILD_PROGRAM", std::nullopt}, // the real executor: this program itself
           {"FERNWHISK_CODEX_BIN", std::string(TOVO_FAKES_DIR) + "/fake_agent"},
           {"FAKE_AGENT_SCENARIO", agent.file("scenario.json")},
           {"CODEX_HOME", agent.file("codex-home")}});
  }
  TempDir agent;
};

TEST_F(RealExecutor, ALegacyRunStreamsTheExecutorsLinesUntilItPauses) {
  const HttpResponse started = post("/api/run", Json{{"task", "Make add() accept strings"}});
  ASSERT_EQ(started.status, 202);
  const std::string id = started.json()["id"];
  EventStream stream(port(), "/api/run/" + id + "/events");
  std::vector<std::string> lines;
  Json state;
  while (auto frame = stream.next(60000)) {
    if (frame->data["kind"] == "line") lines.push_back(frame->data["line"]);
    if (frame->data["kind"] == "state") state = frame->data;
  }
  ASSERT_TRUE(state.is_object()) << "no final state";
  EXPECT_EQ(state["status"], "paused");
  EXPECT_EQ(state["pause"]["reason"], "provider_process_failure");
  ASSERT_TRUE(state["jobRunId"].is_string()); // taken from the paused marker
  EXPECT_EQ(state["exitCode"], 0);
  for (const auto& line : lines)
    EXPECT_FALSE(startsWith(line, "__TOVO_PAUSED__")) << "the marker line was shown";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Tovo · automatic intelligence"), lines.end());

  const Json status = get("/api/run/" + id + "/status").json();
  EXPECT_EQ(status["jobRunId"], state["jobRunId"]);
  EXPECT_EQ(status["status"], "paused");
  const Json saved = Json::parse(
      *readFile(project.file(".fernwhisk/runs/" + state["jobRunId"].get<std::string>() + ".json")));
  EXPECT_EQ(saved["status"], "paused");
}

} // namespace
} // namespace tovo::test
