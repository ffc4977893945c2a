/*
 * Tests the Claude Code adapter layer by layer. buildClaudeArgs turns a request into arguments.
 * parseClaudeEvents reads JSON lines into usage, command executions, final message, cost, failure
 * and session id. classifyClaudeFailure maps failure text to a kind, and runClaude drives a fake
 * program that replays scripted output and records how it was called. The helpers below build the
 * events, so each case spells out only the members that matter.
 */
#include "agents/claude.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "fake_agent_support.hpp"
#include "kind_text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tovo::agents {
namespace {

using test::FakeAgent;
using test::TempDir;

// Gives each event its own line: strings are taken as they are, so raw text can be mixed in, and
// any other value is written as compact JSON.
std::string lines(const Json& events) {
  std::string out;
  for (const auto& e : events)
    out += (e.is_string() ? e.get<std::string>() : e.dump()) + "\n";
  return out;
}

// usage is added to the message only when one is passed; every event carries session s-1.
Json assistant(const std::string& id, const Json& content, const Json& usage = nullptr) {
  Json message = {{"id", id}, {"role", "assistant"}, {"content", content}};
  if (!usage.is_null()) message["usage"] = usage;
  return Json{{"type", "assistant"}, {"message", message}, {"session_id", "s-1"}};
}

// One tool_result answering the call with the given id; isError marks it as failed.
Json toolResult(const std::string& id, const Json& content, bool isError = false) {
  return Json{
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content",
         Json::array({Json{
             {"type", "tool_result"}, {"tool_use_id", id}, {"content", content}, {"is_error", isError}}})}}}};
}

Json usage(int input, int cacheRead, int output) {
  return Json{{"input_tokens", input}, {"cache_read_input_tokens", cacheRead}, {"output_tokens", output}};
}

TEST(ClaudeArgs, ReadOnlyTurnWithSchema) {
  TempDir dir;
  const std::string schema = dir.write("scout.schema.json", "{\"type\": \"object\"}\n");
  ProviderRequest r;
  r.cwd = "/repo";
  r.prompt = "Plan the work";
  r.model = "sonnet";
  r.sandbox = "read-only";
  r.outputSchema = schema;
  // A read-only turn runs in plan mode, with --tools and --allowedTools both limited to the three
  // reading tools. The schema text is appended to the prompt under a heading, and the prompt
  // follows "--".
  EXPECT_EQ(buildClaudeArgs(r),
            (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose", "--model",
                                      "sonnet", "--permission-mode", "plan", "--tools", "Read,Glob,Grep",
                                      "--allowedTools", "Read,Glob,Grep", "--",
                                      "Plan the work\n\nOUTPUT JSON SCHEMA (return only JSON matching this "
                                      "schema):\n{\"type\": \"object\"}\n"}));

  // An unreadable schema leaves the prompt as it is.
  r.outputSchema = dir.file("missing.json");
  EXPECT_EQ(buildClaudeArgs(r).back(), "Plan the work");
}

TEST(ClaudeArgs, ResumedWritableTurn) {
  ProviderRequest r;
  r.prompt = "--looks like a flag";
  r.model = "opus";
  r.sandbox = "workspace-write";
  r.threadId = "session-7";
  r.effort = "xhigh"; // not a Claude option: ignored
  // A writable turn uses acceptEdits and allows Edit, Write and Bash, with no --tools list. The
  // session goes to --resume, and "--" stops a prompt that starts with dashes from being read as
  // an option.
  EXPECT_EQ(
      buildClaudeArgs(r),
      (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose", "--model", "opus",
                                "--resume", "session-7", "--permission-mode", "acceptEdits", "--allowedTools",
                                "Read,Glob,Grep,Edit,Write,Bash", "--", "--looks like a flag"}));
}

TEST(ClaudeEvents, UsageCountsEveryInputTokenOnce) {
  // Without a result event: each message counted once, cache reads inside input_tokens.
  const ClaudeStream summed = parseClaudeEvents(lines(Json::array(
      {assistant("m1", Json::array(), usage(100, 20, 5)), assistant("m2", Json::array(), usage(50, 10, 5)),
       assistant("m2", Json::array(), usage(50, 10, 5))})));
  // Input is 100+20 for m1 plus 50+10 for m2, which makes 180, because the repeated m2 counts
  // once; cached input is 20+10=30 and output is 5+5=10.
  EXPECT_EQ(summed.usage, (Json{{"input_tokens", 180}, {"cached_input_tokens", 30}, {"output_tokens", 10}}));

  // The result event covers the invocation and wins over the opening snapshots.
  Json resultUsage = usage(500, 150, 16);
  resultUsage["cache_creation_input_tokens"] = 40;
  const ClaudeStream withResult = parseClaudeEvents(lines(Json::array(
      {assistant("m1", Json::array(), usage(200, 50, 1)),
       Json{{"type", "result"}, {"subtype", "success"}, {"result", "done"}, {"usage", resultUsage}}})));
  // Input 500+150+40 from the result event makes 690, cached input is 150 and output is 16; the
  // 200 from m1 is not added.
  EXPECT_EQ(withResult.usage,
            (Json{{"input_tokens", 690}, {"cached_input_tokens", 150}, {"output_tokens", 16}}));

  // A stream with no usage at all leaves usage null, not zero counts.
  EXPECT_TRUE(parseClaudeEvents(lines(Json::array({Json{{"type", "system"}}}))).usage.is_null());
}

TEST(ClaudeEvents, BashCallsBecomeCommandExecutions) {
  const Json bash =
      Json{{"type", "tool_use"}, {"id", "b1"}, {"name", "Bash"}, {"input", {{"command", "npm test"}}}};
  const Json bash2 =
      Json{{"type", "tool_use"}, {"id", "b2"}, {"name", "Bash"}, {"input", {{"command", "false"}}}};
  const Json read =
      Json{{"type", "tool_use"}, {"id", "r1"}, {"name", "Read"}, {"input", {{"file_path", "/a"}}}};
  // The Read call produces no execution; only the two Bash calls do, in the order they were made.
  const ClaudeStream s = parseClaudeEvents(lines(Json::array(
      {assistant("m1", Json::array({read, bash, bash2})), toolResult("r1", "file text"),
       toolResult("b1", Json::array({Json{{"type", "text"}, {"text", "FERNWHISK_CHECK:t1:PASS"}},
                                     Json{{"type", "text"}, {"text", "ok"}}})),
       toolResult("b2", "Exit code 1", true), toolResult("b2", "a second result for a forgotten call")})));
  ASSERT_EQ(s.commandExecutions.size(), 2u);
  EXPECT_EQ(s.commandExecutions[0].command, "npm test");
  // A result made of text parts is joined with newlines, and the marker line is kept as evidence.
  EXPECT_EQ(s.commandExecutions[0].output, "FERNWHISK_CHECK:t1:PASS\nok");
  EXPECT_EQ(s.commandExecutions[0].exitCode, 0.0);
  EXPECT_EQ(s.commandExecutions[0].status, "completed");
  EXPECT_EQ(s.commandExecutions[0].evidenceMarkers, std::vector<std::string>{"FERNWHISK_CHECK:t1:PASS"});
  // The is_error result gives exit code 1 and status failed, and the later second result for b2
  // does not change them.
  EXPECT_EQ(s.commandExecutions[1].exitCode, 1.0);
  EXPECT_EQ(s.commandExecutions[1].status, "failed");
  EXPECT_EQ(s.threadId, "s-1");
}

TEST(ClaudeEvents, ResultEventSetsMessageCostAndFailure) {
  struct Case {
    Json result;
    std::string finalMessage;
    std::optional<std::string> failure;
  };
  // A result fails when is_error is set or the subtype is not success. Its text becomes the
  // failure; without text, the failure is taken from errors joined by "; ", then error, then the
  // subtype, then a fixed message.
  const std::vector<Case> cases = {
      {Json{{"subtype", "success"}, {"is_error", false}, {"result", "All done"}}, "All done", std::nullopt},
      {Json{{"subtype", "error_max_turns"}, {"is_error", false}, {"result", "partial"}}, "partial",
       "partial"},
      {Json{{"subtype", "success"}, {"is_error", true}, {"result", "Credit balance is too low"}},
       "Credit balance is too low", "Credit balance is too low"},
      // A run that never reached the model reports its reasons in `errors`.
      {Json{{"subtype", "error_during_execution"},
            {"is_error", true},
            {"errors", {"No conversation found", "x"}}},
       "", "No conversation found; x"},
      {Json{{"subtype", "error_during_execution"}, {"is_error", true}, {"error", "went wrong"}}, "",
       "went wrong"},
      {Json{{"subtype", "error_during_execution"}, {"is_error", true}}, "", "error_during_execution"},
      {Json{{"is_error", true}}, "", "Claude Code turn failed"},
  };
  for (const auto& c : cases) {
    Json ev = c.result;
    ev["type"] = "result";
    const ClaudeStream s = parseClaudeEvents(lines(Json::array({ev})));
    EXPECT_EQ(s.finalMessage, c.finalMessage) << ev;
    EXPECT_EQ(s.failureMessage, c.failure) << ev;
  }

  // This turn's cost, not the session's running total.
  const Json resumed = {{"type", "result"},
                        {"subtype", "success"},
                        {"total_cost_usd", 0.003665},
                        {"model_usage_since_last_result", {{"sonnet", {{"costUSD", 0.00249}}}}}};
  // costUSD from model_usage_since_last_result takes precedence over total_cost_usd; with neither,
  // costUsd stays empty.
  EXPECT_DOUBLE_EQ(*parseClaudeEvents(lines(Json::array({resumed}))).costUsd, 0.00249);
  const Json plain = {{"type", "result"}, {"subtype", "success"}, {"total_cost_usd", 0.5}};
  EXPECT_DOUBLE_EQ(*parseClaudeEvents(lines(Json::array({plain}))).costUsd, 0.5);
  EXPECT_FALSE(
      parseClaudeEvents(lines(Json::array({Json{{"type", "result"}, {"subtype", "success"}}}))).costUsd);
}

TEST(ClaudeEvents, RecordedRealStreams) {
  const ClaudeStream bash = parseClaudeEvents(test::fixture("claude-bash-marker.jsonl"));
  ASSERT_EQ(bash.commandExecutions.size(), 1u);
  EXPECT_EQ(bash.commandExecutions[0].evidenceMarkers,
            std::vector<std::string>{"FERNWHISK_CHECK:unit-1:PASS"});
  EXPECT_EQ(bash.finalMessage, "Checked");
  EXPECT_EQ(bash.usage, (Json{{"input_tokens", 650}, {"cached_input_tokens", 150}, {"output_tokens", 16}}));
  EXPECT_FALSE(bash.failureMessage);
  ASSERT_TRUE(bash.threadId);

  const ClaudeStream resumed = parseClaudeEvents(test::fixture("claude-resumed.jsonl"));
  // A resumed stream must report the same session as the one it continues.
  EXPECT_EQ(resumed.threadId, bash.threadId);
  EXPECT_NEAR(*resumed.costUsd, 0.00249, 1e-9);
  EXPECT_EQ(resumed.usage,
            (Json{{"input_tokens", 1900}, {"cached_input_tokens", 900}, {"output_tokens", 40}}));

  const ClaudeStream missing = parseClaudeEvents(test::fixture("claude-model-missing.jsonl"));
  ASSERT_TRUE(missing.failureMessage);
  EXPECT_EQ(classifyClaudeFailure(*missing.failureMessage), FailureKind::ModelUnavailable);

  const ClaudeStream unknown = parseClaudeEvents(test::fixture("claude-resume-unknown.jsonl"));
  ASSERT_TRUE(unknown.failureMessage);
  EXPECT_NE(unknown.failureMessage->find("No conversation found with session ID"), std::string::npos);
}

TEST(ClaudeClassify, RulesInOrder) {
  // Cases follow the classifier's rule order. Blank text gives no kind. Text with both a usage
  // limit and an auth error counts as usage_limit. "file not found" stays other even though the
  // text holds "model".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {" \n", std::nullopt},
      {"Claude AI usage limit reached", "usage_limit"},
      {"Credit balance is too low", "usage_limit"},
      {"Your credit balance is too low; invalid API key", "usage_limit"}, // a usage limit wins over auth
      {"Invalid API key · Fix external API key", "auth"},
      {"Not logged in · Please run /login", "auth"},
      {"There's an issue with the selected model (claude-nope). It may not exist or you may not have access "
       "to it.",
       "model_unavailable"},
      {"model: claude-x not found", "model_unavailable"},
      {"Request was throttled (429)", "rate_limit"},
      {"Permission to use Bash has been denied", "permissions"},
      {"error: unknown option '--frob'", "cli_invocation"},
      {"Usage: claude [options]", "cli_invocation"},
      {"Something else broke", "other"},
      {"Read of src/model.py: file not found (14290 bytes)", "other"},
      {"Bash: permissions denied for git push", "permissions"},
  };
  for (const auto& [text, kind] : cases)
    EXPECT_EQ(test::spelled(classifyClaudeFailure(text)), kind) << text;
}

// Each test gets an empty repo folder in its own temporary directory and a read-only sonnet
// request pointed at it.
class RunClaudeTest : public ::testing::Test {
protected:
  RunClaudeTest() { ensureDir(m_work.file("repo")); }
  ProviderRequest request() const {
    ProviderRequest r;
    r.cwd = m_work.file("repo");
    r.prompt = "Say OK";
    r.model = "sonnet";
    r.sandbox = "read-only";
    return r;
  }
  TempDir m_work;
};

TEST_F(RunClaudeTest, SuccessfulTurn) {
  FakeAgent fake(
      m_work,
      Json{{"stdout",
            Json::array({Json{{"type", "system"}, {"subtype", "init"}, {"session_id", "s-9"}},
                         assistant("m1", Json::array({{{"type", "text"}, {"text", "OK"}}}), usage(10, 0, 1)),
                         Json{{"type", "result"},
                              {"subtype", "success"},
                              {"result", "OK"},
                              {"session_id", "s-9"},
                              {"total_cost_usd", 0.01},
                              {"usage", usage(10, 0, 3)}}})}});
  const ProviderRequest r = request();
  const ProviderResult result = runClaude(fake.program(), r);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.threadId, "s-9");
  EXPECT_EQ(result.finalMessage, "OK");
  // The result event's 3 output tokens win over the 1 in the assistant message.
  EXPECT_EQ(result.usage, (Json{{"input_tokens", 10}, {"cached_input_tokens", 0}, {"output_tokens", 3}}));
  EXPECT_DOUBLE_EQ(*result.costUsd, 0.01);
  EXPECT_FALSE(result.failureKind);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The recorded call shows that standard input was closed, the working folder was the request's,
  // and the arguments matched buildClaudeArgs exactly.
  EXPECT_TRUE(calls[0]["stdinEof"].get<bool>());
  EXPECT_EQ(calls[0]["cwd"], r.cwd);
  EXPECT_EQ(calls[0]["argv"].get<std::vector<std::string>>(), buildClaudeArgs(r));
  EXPECT_EQ(result.command.front(), fake.program());
}

TEST_F(RunClaudeTest, FailuresAndIntegrity) {
  {
    // The error result arrives with exit status 0: the status stays, the failure is reported.
    FakeAgent fake(m_work,
                   Json{{"stdout", Json::array({Json{{"type", "result"},
                                                     {"subtype", "success"},
                                                     {"is_error", true},
                                                     {"result", "Not logged in · Please run /login"}}})}},
                   "auth.json");
    const ProviderResult result = runClaude(fake.program(), request());
    // The failure shows up in failureKind while exitCode keeps the process's 0.
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.failureKind, FailureKind::Auth);
  }
  {
    FakeAgent fake(m_work, Json{{"stderr", "error: unknown option '--tools'\n"}, {"exitCode", 1}},
                   "cli.json");
    const ProviderResult result = runClaude(fake.program(), request());
    // With no result event there is no failure message, yet the kind is still classified from the
    // standard error text.
    EXPECT_FALSE(result.failureMessage);
    EXPECT_EQ(result.failureKind, FailureKind::CliInvocation);
  }
  {
    FakeAgent fake(m_work, Json{{"stdout", Json::array({Json{{"type", "system"}, {"session_id", "fresh"}}})}},
                   "mismatch.json");
    // The stream reports session "fresh" instead of the requested "old", so runClaude must throw
    // rather than go on in a new session.
    ProviderRequest r = request();
    r.threadId = "old";
    try {
      runClaude(fake.program(), r);
      FAIL() << "a session mismatch must fail";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(),
                   "Claude resume integrity failure: requested session old but Claude started fresh. "
                   "Refusing to continue.");
    }
  }
  // A program path that does not exist also ends in an Error.
  EXPECT_THROW(runClaude(m_work.file("no-such-claude"), request()), Error);
}

} // namespace
} // namespace tovo::agents
