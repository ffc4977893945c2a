// Real turns through the adapters: the pinned codex and claude CLIs against our scripted model
// server on 127.0.0.1.
#include "agents/claude.hpp"
#include "agents/codex.hpp"
#include "agents/doctor.hpp"
#include "agents/protocol.hpp"
#include "config/config.hpp"
#include "kind_text.hpp"
#include "real_agents.hpp"

#include <gtest/gtest.h>

namespace tovo::agents {
namespace {

using test::AgentLab;
using test::ModelServer;

const char* const MARKER_COMMAND = "printf 'running the check\\nFERNWHISK_CHECK:unit-1:PASS\\n'";

std::string testName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

Json script(const Json& replies) {
  return Json{{"replies", replies}};
}

ProviderRequest turn(const AgentLab& lab, const std::string& model,
                     const std::string& sandbox = "read-only") {
  ProviderRequest r;
  r.cwd = lab.project();
  r.prompt = "Say hello";
  r.model = model;
  r.effort = "medium";
  r.sandbox = sandbox;
  r.approvalPolicy = "never";
  return r;
}

// The text of every message the agent sent to the model, for checks on what travelled.
std::string bodyText(const Json& request) {
  return memberOr(request, "body").dump();
}

class RealCodex : public ::testing::Test {
protected:
  void SetUp() override { TOVO_REQUIRE_REAL_AGENT(m_codex, m_required, "codex"); }
  std::string program() const { return *m_codex; }
  std::optional<std::string> m_codex = test::realCodexBinary();
  bool m_required = test::realAgentsRequired(); // read before the clean environment clears it
  test::CleanEnvironment m_clean;
};

class RealClaude : public ::testing::Test {
protected:
  void SetUp() override { TOVO_REQUIRE_REAL_AGENT(m_claude, m_required, "claude"); }
  std::string program() const { return *m_claude; }
  std::optional<std::string> m_claude = test::realClaudeBinary();
  bool m_required = test::realAgentsRequired();
  test::CleanEnvironment m_clean;
};

TEST_F(RealCodex, PlainFinalMessage) {
  AgentLab lab(testName());
  ModelServer server(lab.serverDir(), script({{{"text", "Hello from the model"},
                                               {"usage", {{"input", 100}, {"cached", 20}, {"output", 5}}}}}));
  lab.codexHome(server);
  const ProviderResult r = runCodex(program(), turn(lab, "gpt-6-luna"));
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.finalMessage, "Hello from the model");
  ASSERT_TRUE(r.threadId);
  EXPECT_EQ(numberOr(r.usage, "input_tokens", 0), 100);
  EXPECT_EQ(numberOr(r.usage, "cached_input_tokens", 0), 20);
  EXPECT_EQ(numberOr(r.usage, "output_tokens", 0), 5);
  EXPECT_FALSE(r.failureMessage);
  EXPECT_FALSE(r.failureKind);
  const auto sent = server.requestsTo("/responses");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"]["model"], "gpt-6-luna");
  EXPECT_EQ(sent[0]["body"]["reasoning"]["effort"], "medium");
  EXPECT_NE(bodyText(sent[0]).find("Say hello"), std::string::npos);
}

TEST_F(RealCodex, ShellCommandMarkerLandsInTheCommandRecord) {
  AgentLab lab(testName());
  ModelServer server(lab.serverDir(), script({{{"when", "function_call_output"}, {"text", "Checked"}},
                                              {{"shell", MARKER_COMMAND}}}));
  lab.codexHome(server);
  const ProviderResult r = runCodex(program(), turn(lab, "gpt-6-luna", "workspace-write"));
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.finalMessage, "Checked");
  ASSERT_EQ(r.commandExecutions.size(), 1u) << r.stdoutText;
  const CommandExecution& c = r.commandExecutions[0];
  EXPECT_NE(c.command.find("FERNWHISK_CHECK"), std::string::npos);
  EXPECT_EQ(c.exitCode, 0.0);
  EXPECT_EQ(c.status, "completed");
  EXPECT_EQ(c.evidenceMarkers, std::vector<std::string>{"FERNWHISK_CHECK:unit-1:PASS"});
  // The command's output went back to the model.
  const auto sent = server.requestsTo("/responses");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(bodyText(sent[1]).find("running the check"), std::string::npos);
}

TEST_F(RealCodex, ResumedTurnStaysOnTheThreadAndReportsItsOwnUsage) {
  AgentLab lab(testName());
  ModelServer server(
      lab.serverDir(),
      script({{{"when", "Second question"},
               {"text", "Second answer"},
               {"usage", {{"input", 1000}, {"cached", 900}, {"output", 40}}}},
              {{"when", "Third question"},
               {"text", "Third answer"},
               {"usage", {{"input", 2000}, {"cached", 1500}, {"output", 60}}}},
              {{"text", "First answer"}, {"usage", {{"input", 500}, {"cached", 150}, {"output", 16}}}}}));
  lab.codexHome(server);
  ProviderRequest r = turn(lab, "gpt-6-luna", "workspace-write");
  r.prompt = "First question";
  const ProviderResult first = runCodex(program(), r);
  ASSERT_EQ(first.exitCode, 0) << first.stderrText;
  ASSERT_TRUE(first.threadId);

  // The caller knows nothing of earlier totals: the adapter finds them in the agent's own record.
  r.threadId = first.threadId;
  r.prompt = "Second question";
  const ProviderResult second = runCodex(program(), r);
  ASSERT_EQ(second.exitCode, 0) << second.stderrText;
  EXPECT_EQ(second.threadId, first.threadId);
  EXPECT_EQ(second.finalMessage, "Second answer");
  EXPECT_EQ(numberOr(second.threadUsage, "input_tokens", 0), 1500)
      << "codex reports the thread's running total";
  EXPECT_EQ(numberOr(second.usage, "input_tokens", 0), 1000);
  EXPECT_EQ(numberOr(second.usage, "cached_input_tokens", 0), 900);
  EXPECT_EQ(numberOr(second.usage, "output_tokens", 0), 40);

  // The caller passes the previous total.
  r.prompt = "Third question";
  r.previousThreadUsage = second.threadUsage;
  const ProviderResult third = runCodex(program(), r);
  ASSERT_EQ(third.exitCode, 0) << third.stderrText;
  EXPECT_EQ(numberOr(third.usage, "input_tokens", 0), 2000);
  EXPECT_EQ(numberOr(third.usage, "output_tokens", 0), 60);

  // The resumed turns carried the thread's earlier exchange to the model.
  const auto sent = server.requestsTo("/responses");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(bodyText(sent[2]).find("First answer"), std::string::npos);
  EXPECT_NE(bodyText(sent[2]).find("Second answer"), std::string::npos);
}

TEST_F(RealCodex, ReconnectInASuccessfulTurnIsNoFailure) {
  AgentLab lab(testName());
  ModelServer server(lab.serverDir(), script({{{"drop", true}}, {{"text", "Recovered"}}}));
  lab.codexHome(server, false, "codex-home", 1);
  const ProviderResult r = runCodex(program(), turn(lab, "gpt-6-luna"));
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.finalMessage, "Recovered");
  bool sawReconnect = false;
  for (const auto& ev : r.events)
    sawReconnect = sawReconnect || stringOr(ev, "type") == "error";
  EXPECT_TRUE(sawReconnect) << r.stdoutText;
  EXPECT_FALSE(r.failureMessage) << *r.failureMessage;
  EXPECT_FALSE(r.failureKind);
}

TEST_F(RealCodex, OutputSchemaTravelsAsTextFormat) {
  const std::string schemaPath = stageSchemaPath();
  const auto schemaText = readFile(schemaPath);
  ASSERT_TRUE(schemaText) << "missing " << schemaPath;
  AgentLab lab(testName());
  ModelServer server(lab.serverDir(), script({{{"text", "{\"status\": \"completed\"}"}}}));
  lab.codexHome(server);
  ProviderRequest r = turn(lab, "gpt-6-luna");
  r.outputSchema = schemaPath;
  const ProviderResult result = runCodex(program(), r);
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_EQ(result.finalMessage, "{\"status\": \"completed\"}");
  const auto sent = server.requestsTo("/responses");
  ASSERT_EQ(sent.size(), 1u);
  const Json& format = sent[0]["body"]["text"]["format"];
  EXPECT_EQ(format["type"], "json_schema");
  EXPECT_EQ(format["schema"], parseJsonText(*schemaText).value());
}

TEST_F(RealCodex, FailuresAreClassified) {
  struct Case {
    const char* name;
    int status;
    Json body;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"usage", 429,
       Json{{"error",
             {{"type", "usage_limit_reached"},
              {"message", "The usage limit has been reached"},
              {"plan_type", "plus"},
              {"resets_at", 1900000000}}}},
       "usage_limit"},
      {"model", 404,
       Json{{"error",
             {{"type", "invalid_request_error"},
              {"code", "model_not_found"},
              {"message", "The model `gpt-nope` does not exist or you do not have access to it."}}}},
       "model_unavailable"},
      {"key", 401,
       Json{{"error",
             {{"type", "invalid_request_error"},
              {"code", "invalid_api_key"},
              {"message", "Incorrect API key provided: sk-bad."}}}},
       "auth"},
  };
  for (const auto& c : cases) {
    AgentLab lab(testName() + "-" + c.name);
    ModelServer server(lab.serverDir(), script({{{"repeat", true}, {"status", c.status}, {"body", c.body}}}));
    lab.codexHome(server);
    const ProviderResult r = runCodex(program(), turn(lab, "gpt-nope"));
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_TRUE(r.failureMessage) << c.name;
    EXPECT_EQ(test::spelled(r.failureKind), c.kind)
        << c.name << ": " << r.failureMessage.value_or(r.stderrText);
  }
}

TEST_F(RealCodex, LoginStatusWithAndWithoutACredential) {
  AgentLab lab(testName());
  ModelServer server(lab.serverDir(), script(Json::array()));
  const config::Config cfg = config::loadConfig(Json{{"provider", "codex"}, {"providerBinary", program()}});

  lab.codexHome(server, false, "logged-out");
  auto checks = doctorChecks(cfg);
  EXPECT_TRUE(checks.at(1).ok);
  EXPECT_TRUE(startsWith(checks.at(1).detail, "codex-cli ")) << checks.at(1).detail;
  EXPECT_EQ(checks.at(2).name, "Codex login");
  EXPECT_FALSE(checks.at(2).ok);
  EXPECT_EQ(checks.at(2).detail, "Run: codex login");

  lab.codexHome(server, true, "logged-in");
  checks = doctorChecks(cfg);
  EXPECT_TRUE(checks.at(2).ok);
  EXPECT_EQ(checks.at(2).detail, "login status returned OK"); // the agent says it on stderr
  EXPECT_TRUE(server.requests().empty()) << "the checks make no model requests";
}

TEST_F(RealCodex, DoctorProbesModelsEndToEnd) {
  AgentLab lab(testName());
  ModelServer server(lab.serverDir(), script({{{"repeat", true}, {"text", "OK"}}}));
  lab.codexHome(server, true);
  const auto r = test::runTovo({"doctor", "--probe-models", "--cwd", lab.project()}, lab.project(),
                               {{"FERNWHISK_CODEX_BIN", program()}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(endsWith(r.out, "\nLive model probes (tiny Codex turns):\n"
                              "✓ cheap   gpt-6-luna · low\n"
                              "✓ routine gpt-6-luna · medium\n"
                              "✓ strong  gpt-6.1-sol · medium\n"
                              "✓ max     gpt-6-astra · medium\n"))
      << r.out << r.err;
  std::vector<std::string> seen;
  for (const auto& req : server.requestsTo("/responses"))
    seen.push_back(stringOr(req["body"], "model") + "·" + stringOr(req["body"]["reasoning"], "effort"));
  EXPECT_EQ(seen, (std::vector<std::string>{"gpt-6-luna·low", "gpt-6-luna·medium", "gpt-6.1-sol·medium",
                                            "gpt-6-astra·medium"}));
}

TEST_F(RealClaude, PlainFinalMessageInAReadOnlyTurn) {
  AgentLab lab(testName());
  ModelServer server(lab.serverDir(), script({{{"text", "Hello from the model"},
                                               {"usage", {{"input", 100}, {"cached", 20}, {"output", 5}}}}}));
  lab.claudeEnvironment(server);
  const ProviderResult r = runClaude(program(), turn(lab, "sonnet"));
  EXPECT_EQ(r.exitCode, 0) << r.stderrText << r.stdoutText;
  EXPECT_EQ(r.finalMessage, "Hello from the model");
  ASSERT_TRUE(r.threadId);
  EXPECT_EQ(r.usage, (Json{{"input_tokens", 120}, {"cached_input_tokens", 20}, {"output_tokens", 5}}));
  EXPECT_TRUE(r.costUsd && *r.costUsd > 0);
  EXPECT_FALSE(r.failureMessage);
  // A read-only turn offers the model no tool that runs commands or writes files.
  const auto sent = server.requestsTo("/messages");
  ASSERT_FALSE(sent.empty());
  std::vector<std::string> tools;
  for (const auto& t : memberOr(sent.back()["body"], "tools"))
    tools.push_back(stringOr(t, "name"));
  for (const char* banned : {"Bash", "Edit", "Write", "NotebookEdit"})
    EXPECT_EQ(std::find(tools.begin(), tools.end(), banned), tools.end())
        << banned << " offered: " << join(tools, ",");
  EXPECT_NE(std::find(tools.begin(), tools.end(), "Read"), tools.end());
}

TEST_F(RealClaude, ShellCommandMarkerLandsInTheCommandRecord) {
  AgentLab lab(testName());
  ModelServer server(lab.serverDir(),
                     script({{{"when", "tool_result"}, {"repeat", true}, {"text", "Checked"}},
                             {{"shell", MARKER_COMMAND}}}));
  lab.claudeEnvironment(server);
  const ProviderResult r = runClaude(program(), turn(lab, "sonnet", "workspace-write"));
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.finalMessage, "Checked");
  ASSERT_EQ(r.commandExecutions.size(), 1u) << r.stdoutText;
  EXPECT_EQ(r.commandExecutions[0].command, MARKER_COMMAND);
  EXPECT_EQ(r.commandExecutions[0].status, "completed");
  EXPECT_EQ(r.commandExecutions[0].evidenceMarkers, std::vector<std::string>{"FERNWHISK_CHECK:unit-1:PASS"});
}

TEST_F(RealClaude, ResumedTurnStaysOnTheSessionWithItsOwnCost) {
  AgentLab lab(testName());
  ModelServer server(
      lab.serverDir(),
      script({{{"when", "Second question"},
               {"text", "Second answer"},
               {"usage", {{"input", 1000}, {"cached", 900}, {"output", 40}}}},
              {{"text", "First answer"}, {"usage", {{"input", 500}, {"cached", 150}, {"output", 16}}}}}));
  lab.claudeEnvironment(server);
  ProviderRequest r = turn(lab, "sonnet");
  r.prompt = "First question";
  const ProviderResult first = runClaude(program(), r);
  ASSERT_EQ(first.exitCode, 0) << first.stderrText << first.stdoutText;
  ASSERT_TRUE(first.threadId && first.costUsd);

  r.threadId = first.threadId;
  r.prompt = "Second question";
  const ProviderResult second = runClaude(program(), r);
  ASSERT_EQ(second.exitCode, 0) << second.stderrText << second.stdoutText;
  EXPECT_EQ(second.threadId, first.threadId);
  EXPECT_EQ(second.finalMessage, "Second answer");
  EXPECT_EQ(second.usage,
            (Json{{"input_tokens", 1900}, {"cached_input_tokens", 900}, {"output_tokens", 40}}));
  // The session's running total is first + second; the turn reports only its own share.
  double sessionTotal = 0;
  for (const auto& ev : second.events)
    if (stringOr(ev, "type") == "result") sessionTotal = numberOr(ev, "total_cost_usd", 0);
  ASSERT_TRUE(second.costUsd);
  EXPECT_NEAR(*second.costUsd + *first.costUsd, sessionTotal, 1e-9);
  EXPECT_LT(*second.costUsd, sessionTotal);
}

TEST_F(RealClaude, OutputSchemaTravelsInThePrompt) {
  const std::string schemaPath = scoutSchemaPath();
  ASSERT_TRUE(readFile(schemaPath)) << "missing " << schemaPath;
  AgentLab lab(testName());
  ModelServer server(lab.serverDir(), script({{{"text", "{\"stages\": []}"}}}));
  lab.claudeEnvironment(server);
  ProviderRequest r = turn(lab, "sonnet");
  r.outputSchema = schemaPath;
  const ProviderResult result = runClaude(program(), r);
  EXPECT_EQ(result.exitCode, 0) << result.stderrText;
  EXPECT_EQ(result.finalMessage, "{\"stages\": []}");
  const auto sent = server.requestsTo("/messages");
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(bodyText(sent.back()).find("OUTPUT JSON SCHEMA (return only JSON matching this schema):"),
            std::string::npos);
}

TEST_F(RealClaude, FailuresAreClassified) {
  struct Case {
    const char* name;
    int status;
    Json body;
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"credit", 400,
       Json{{"type", "error"},
            {"error",
             {{"type", "invalid_request_error"},
              {"message", "Your credit balance is too low to access the Anthropic API."}}}},
       "usage_limit"},
      {"model", 404,
       Json{{"type", "error"}, {"error", {{"type", "not_found_error"}, {"message", "model: claude-nope"}}}},
       "model_unavailable"},
      {"key", 401,
       Json{{"type", "error"},
            {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}},
       "auth"},
  };
  for (const auto& c : cases) {
    AgentLab lab(testName() + "-" + c.name);
    ModelServer server(lab.serverDir(), script({{{"repeat", true}, {"status", c.status}, {"body", c.body}}}));
    lab.claudeEnvironment(server);
    const ProviderResult r = runClaude(program(), turn(lab, "claude-nope"));
    EXPECT_NE(r.exitCode, 0) << c.name;
    EXPECT_TRUE(r.failureMessage) << c.name;
    EXPECT_EQ(test::spelled(r.failureKind), c.kind)
        << c.name << ": " << r.failureMessage.value_or(r.stderrText);
  }
}

TEST_F(RealClaude, DoctorProbesModelsEndToEnd) {
  AgentLab lab(testName());
  ModelServer server(lab.serverDir(), script({{{"repeat", true}, {"text", "OK"}}}));
  lab.claudeEnvironment(server);
  const auto r = test::runTovo({"doctor", "--provider", "claude", "--probe-models", "--cwd", lab.project()},
                               lab.project(), {{"FERNWHISK_CLAUDE_BIN", program()}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("✓ Claude CLI: "), std::string::npos) << r.out;
  EXPECT_TRUE(endsWith(r.out, "\nLive model probes (tiny Claude turns):\n"
                              "✓ cheap   sonnet · medium\n"
                              "↳ routine sonnet · medium — same model/effort already probed\n"
                              "✓ strong  opus · medium\n"
                              "↳ max     opus · medium — same model/effort already probed\n"))
      << r.out << r.err;
}

} // namespace
} // namespace tovo::agents
