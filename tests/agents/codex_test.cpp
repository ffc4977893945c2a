/*
 * Exercises the agent adapter from its argument list through stream parsing, usage arithmetic and
 * failure classification up to full runs of runCodex. The pure functions buildCodexArgs,
 * parseCodexEvents, codexTurnUsage and classifyCodexFailure are checked with inline JSON-lines
 * text and recorded fixtures. The RunCodexTest fixture then runs runCodex against a scripted fake
 * program, or a shell script, and checks the argv, working folder, stdin, result fields and
 * cleanup it saw. TMPDIR points at a private folder so each run can be shown to remove its own
 * temporary folder, on success and on error alike.
 */
#include "agents/codex.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "fake_agent_support.hpp"
#include "kind_text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace tovo::agents {
namespace {

using test::FakeAgent;
using test::TempDir;

// Sets every option that buildCodexArgs turns into a flag, so the expected argument lists below
// cover each one; cwd defaults to "/repo" for the pure tests, and RunCodexTest passes a real
// folder.
ProviderRequest baseRequest(const std::string& cwd = "/repo") {
  ProviderRequest r;
  r.cwd = cwd;
  r.prompt = "Do the work";
  r.model = "gpt-6-luna";
  r.effort = "medium";
  r.sandbox = "workspace-write";
  r.approvalPolicy = "never";
  return r;
}

// Joins events into JSON-lines text with a newline after each; string elements are written raw
// rather than dumped, so a case can inject non-JSON, empty or whitespace-only lines.
std::string lines(const Json& events) {
  std::string out;
  for (const auto& e : events)
    out += (e.is_string() ? e.get<std::string>() : e.dump()) + "\n";
  return out;
}

// The expected lists fix the order: fixed output flags, model, the two --config pairs, sandbox and
// -C, then optional flags, then --output-last-message, with "resume <thread>" and the prompt last.
TEST(CodexArgs, NewAndResumedTurnsCarryTheSameOptionPrefix) {
  ProviderRequest r = baseRequest();
  EXPECT_EQ(buildCodexArgs(r, "/tmp/out.txt"),
            (std::vector<std::string>{"exec", "--json", "--color", "never", "--model", "gpt-6-luna",
                                      "--config", "model_reasoning_effort=\"medium\"", "--config",
                                      "approval_policy=\"never\"", "--sandbox", "workspace-write", "-C",
                                      "/repo", "--output-last-message", "/tmp/out.txt", "Do the work"}));

  // Turning on every optional field shows where each flag lands; a prompt that starts with a dash
  // still goes last, right after the thread id, with no separator added.
  r.skipGitRepoCheck = true;
  r.ephemeral = true;
  r.outputSchema = "/app/schemas/stage.schema.json";
  r.threadId = "thread-1";
  r.prompt = "-starts with a dash";
  EXPECT_EQ(buildCodexArgs(r, "/tmp/out.txt"), (std::vector<std::string>{"exec",
                                                                         "--json",
                                                                         "--color",
                                                                         "never",
                                                                         "--model",
                                                                         "gpt-6-luna",
                                                                         "--config",
                                                                         "model_reasoning_effort=\"medium\"",
                                                                         "--config",
                                                                         "approval_policy=\"never\"",
                                                                         "--sandbox",
                                                                         "workspace-write",
                                                                         "-C",
                                                                         "/repo",
                                                                         "--skip-git-repo-check",
                                                                         "--ephemeral",
                                                                         "--output-schema",
                                                                         "/app/schemas/stage.schema.json",
                                                                         "--output-last-message",
                                                                         "/tmp/out.txt",
                                                                         "resume",
                                                                         "thread-1",
                                                                         "-starts with a dash"}));
}

// The three blank or non-JSON lines are dropped without error, so only the four JSON objects count
// as events; the first thread.started id is kept over the second.
TEST(CodexEvents, ThreadUsageAndSkippedLines) {
  const std::string out = lines(Json::array(
      {Json{{"type", "thread.started"}, {"thread_id", "first"}}, "not json at all", "", "   ",
       Json{{"type", "thread.started"}, {"thread_id", "second"}},
       Json{{"type", "turn.completed"}, {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}},
       Json{{"type", "turn.completed"}, {"usage", {{"input_tokens", "12"}, {"output_tokens", 2}}}}}));
  const CodexStream s = parseCodexEvents(out);
  EXPECT_EQ(s.threadId, "first");
  EXPECT_EQ(s.events.size(), 4u);
  // A usage without a numeric input count is ignored; the earlier one stands.
  EXPECT_EQ(s.usage, (Json{{"input_tokens", 10}, {"output_tokens", 1}}));
  EXPECT_TRUE(s.turnCompleted);
  EXPECT_FALSE(s.failureMessage);

  // With the only usage lacking input_tokens, no usage is recorded at all and the field stays JSON
  // null.
  const CodexStream onlyBad = parseCodexEvents(
      lines(Json::array({Json{{"type", "turn.completed"}, {"usage", {{"output_tokens", 2}}}}})));
  EXPECT_TRUE(onlyBad.usage.is_null());
}

// Each case feeds one event list through parseCodexEvents and states the failure message it should
// give, or nullopt for none.
TEST(CodexEvents, FailureMessagesFollowThePrecedenceRules) {
  struct Case {
    Json events;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      // An error's message survives a later bare turn.failed.
      {Json::array({Json{{"type", "error"}, {"message", "stream broke"}}, Json{{"type", "turn.failed"}}}),
       "stream broke"},
      {Json::array({Json{{"type", "turn.failed"}}}), "Codex turn failed"},
      {Json::array({Json{{"type", "turn.failed"}, {"error", {{"message", "boom"}}}}}), "boom"},
      {Json::array({Json{{"type", "error"}, {"error", "plain text"}}}), "plain text"},
      {Json::array({Json{{"type", "error"}, {"message", ""}}}), "Codex error"},
      {Json::array({Json{
           {"type", "item.completed"},
           {"item", {{"type", "file_change"}, {"status", "failed"}, {"error", {{"message", "denied"}}}}}}}),
       "denied"},
      // A reconnect notice in a turn that still completes is not a failure.
      {Json::array({Json{{"type", "error"}, {"message", "Reconnecting... 1/5"}},
                    Json{{"type", "error"}, {"message", "Reconnecting... 2/5"}},
                    Json{{"type", "turn.completed"}}}),
       std::nullopt},
      // ... but a failed item before it still stands.
      {Json::array(
           {Json{{"type", "item.completed"}, {"item", {{"type", "mcp_tool_call"}, {"status", "failed"}}}},
            Json{{"type", "error"}, {"message", "Reconnecting... 1/5"}}, Json{{"type", "turn.completed"}}}),
       "Codex item failed"},
  };
  // The events are streamed into the assertion message, so a failing case shows which list broke.
  for (const auto& c : cases)
    EXPECT_EQ(parseCodexEvents(lines(c.events)).failureMessage, c.expected) << c.events;
}

// The output is padded past 10000 characters, with one marker at the start and two at the end, so
// markers must come from the whole text, not just the kept part.
TEST(CodexEvents, CommandExecutionsKeepMarkersFromTheWholeOutput) {
  std::string big = "FERNWHISK_CHECK:auth-1:PASS\n";
  while (big.size() < 10000)
    big += "padding line of test output\n";
  big += "FERNWHISK_CHECK:auth-1:PASS\nFERNWHISK_CHECK:race_2.b:FAIL_REPRODUCED\n";
  const std::string out =
      lines(Json::array({Json{{"type", "item.completed"},
                              {"item",
                               {{"type", "command_execution"},
                                {"command", "make test"},
                                {"aggregated_output", big},
                                {"exit_code", 0},
                                {"status", "completed"}}}},
                         Json{{"type", "item.completed"},
                              {"item",
                               {{"type", "command_execution"},
                                {"command", "false"},
                                {"exit_code", nullptr},
                                {"status", "failed"}}}},
                         Json{{"type", "item.completed"}, {"item", {{"type", "command_execution"}}}}}));
  // The three items show a full record, a failed command with a null exit code, and an item with
  // no fields besides its type.
  const CodexStream s = parseCodexEvents(out);
  ASSERT_EQ(s.commandExecutions.size(), 3u);
  const CommandExecution& first = s.commandExecutions[0];
  EXPECT_EQ(first.command, "make test");
  EXPECT_EQ(first.exitCode, 0.0);
  // outputLength keeps the full size even though the stored output is cut to 4000 characters.
  EXPECT_EQ(first.outputLength, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(charCount(first.output), 4000u);
  // auth-1 appears twice in the output but once here: markers are kept in first-seen order without
  // repeats.
  EXPECT_EQ(first.evidenceMarkers, (std::vector<std::string>{"FERNWHISK_CHECK:auth-1:PASS",
                                                             "FERNWHISK_CHECK:race_2.b:FAIL_REPRODUCED"}));
  // A failed command both adds its record and sets the failure message.
  EXPECT_EQ(s.commandExecutions[1].exitCode, 0.0); // JSON null reads as 0
  EXPECT_EQ(s.commandExecutions[1].status, "failed");
  EXPECT_EQ(s.failureMessage, "Codex item failed");
  // A missing exit_code leaves the optional empty, unlike the explicit null above, which reads as
  // 0.
  EXPECT_FALSE(s.commandExecutions[2].exitCode);
  EXPECT_EQ(s.commandExecutions[2].command, "");
}

// Runs the parser over recorded streams from real runs, so the tests above are matched against the
// event shapes the agent actually writes.
TEST(CodexEvents, RecordedRealStreams) {
  const CodexStream shell = parseCodexEvents(test::fixture("codex-shell-marker.jsonl"));
  EXPECT_TRUE(shell.threadId.has_value());
  ASSERT_EQ(shell.commandExecutions.size(), 1u);
  EXPECT_EQ(shell.commandExecutions[0].evidenceMarkers,
            std::vector<std::string>{"FERNWHISK_CHECK:unit-1:PASS"});
  EXPECT_EQ(shell.commandExecutions[0].status, "completed");
  // numberOr takes a fallback as its third argument; using -1 for reasoning_output_tokens proves
  // the key is present with value 0 rather than absent.
  EXPECT_EQ(numberOr(shell.usage, "input_tokens", 0), 500);
  EXPECT_EQ(numberOr(shell.usage, "reasoning_output_tokens", -1), 0); // extra counters travel along
  EXPECT_FALSE(shell.failureMessage);

  const CodexStream limit = parseCodexEvents(test::fixture("codex-usage-limit.jsonl"));
  ASSERT_TRUE(limit.failureMessage);
  EXPECT_TRUE(limit.turnFailed);
  EXPECT_EQ(classifyCodexFailure(*limit.failureMessage), FailureKind::UsageLimit);

  const CodexStream reconnect = parseCodexEvents(test::fixture("codex-reconnect.jsonl"));
  EXPECT_TRUE(reconnect.turnCompleted);
  // gtest only evaluates the streamed message when the assertion fails, so the dereference happens
  // only when failureMessage holds a value.
  EXPECT_FALSE(reconnect.failureMessage) << *reconnect.failureMessage;

  const CodexStream missing = parseCodexEvents(test::fixture("codex-model-missing.jsonl"));
  ASSERT_TRUE(missing.failureMessage);
  EXPECT_EQ(classifyCodexFailure(*missing.failureMessage), FailureKind::ModelUnavailable);
}

// Usage is cumulative over a thread, so a resumed turn's share is after minus before, key by key:
// 1500-500=1000, 1050-150=900, 56-16=40.
TEST(CodexUsage, ResumedTurnReportsItsOwnShare) {
  const Json before = {{"input_tokens", 500},
                       {"cached_input_tokens", 150},
                       {"output_tokens", 16},
                       {"reasoning_output_tokens", 0}};
  const Json after = {{"input_tokens", 1500},
                      {"cached_input_tokens", 1050},
                      {"cache_write_input_tokens", 0},
                      {"output_tokens", 56},
                      {"reasoning_output_tokens", 0}};
  // cache_write_input_tokens is absent from before, so its 0 passes through unchanged.
  EXPECT_EQ(codexTurnUsage(after, before), (Json{{"input_tokens", 1000},
                                                 {"cached_input_tokens", 900},
                                                 {"cache_write_input_tokens", 0},
                                                 {"output_tokens", 40},
                                                 {"reasoning_output_tokens", 0}}));
  // With no earlier figures the whole total is this turn's; with no current figures there is
  // nothing to report and the result is null.
  EXPECT_EQ(codexTurnUsage(after, nullptr), after);
  EXPECT_TRUE(codexTurnUsage(nullptr, before).is_null());
  // Figures that went down are not a running total: nothing is taken off.
  EXPECT_EQ(codexTurnUsage(before, after), before);
}

// Cases run top to bottom through classifyCodexFailure; test::spelled turns the optional kind into
// its name so each row reads as text. Blank text gives no kind, and unmatched non-blank text gives
// "other".
TEST(CodexClassify, RulesInOrder) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::nullopt},
      {"  \n\t", std::nullopt},
      {"You\u2019ve hit your usage limit. Upgrade to Pro", "usage_limit"},
      {"Please purchase more credits", "usage_limit"},
      {"insufficient quota for model access", "usage_limit"}, // a usage limit wins over model access
      {"Not logged in", "auth"},
      {"unexpected status 401 Unauthorized: Incorrect API key provided", "auth"},
      {"The reasoning effort 'xhigh' is not supported for this model", "effort_unavailable"},
      {"model_reasoning_effort: unknown variant", "effort_unavailable"},
      {"The model `gpt-nope` does not exist or you do not have access to it.", "model_unavailable"},
      {"Unknown model gpt-x", "model_unavailable"},
      {"stream error: 429", "rate_limit"},
      {"Too Many Requests", "rate_limit"},
      {"Not inside a trusted directory and --skip-git-repo-check was not specified.", "workspace_untrusted"},
      {"error: unexpected argument '--frobnicate' found", "cli_invocation"},
      {"Usage: codex exec [OPTIONS]\n\nFor more information, try '--help'.", "cli_invocation"},
      {"Reading additional input from stdin...\nsomething odd", "other"},
      // Codes and phrases count as whole words only, not inside numbers, paths or file names.
      {"context window exceeded: 142900 tokens", "other"},
      {"failed to access src/model.rs", "other"},
      {"cannot access models/model-v2.bin or docs/rate-limit.md", "other"},
      {"unexpected status 429 Too Many", "rate_limit"},
      {"HTTP status=429.", "rate_limit"},
      {"The model is not available.", "model_unavailable"},
  };
  // The text is streamed into the message so a failing row names its input.
  for (const auto& [text, kind] : cases)
    EXPECT_EQ(test::spelled(classifyCodexFailure(text)), kind) << text;
}

// Only usage_limit and auth count as global blockers among the listed kinds; the non-task set is
// wider, and only permissions and other count as failures of the task itself. An empty kind is
// neither.
TEST(CodexClassify, BlockerAndNonTaskPredicates) {
  for (const char* k : {"usage_limit", "auth"})
    EXPECT_TRUE(isGlobalCodexBlocker(test::kindNamed(k))) << k;
  for (const char* k : {"model_unavailable", "rate_limit", "permissions", "other"})
    EXPECT_FALSE(isGlobalCodexBlocker(test::kindNamed(k))) << k;
  EXPECT_FALSE(isGlobalCodexBlocker(std::nullopt));
  for (const char* k : {"usage_limit", "auth", "model_unavailable", "effort_unavailable", "rate_limit",
                        "cli_invocation", "workspace_untrusted"})
    EXPECT_TRUE(isNonTaskCodexFailure(test::kindNamed(k))) << k;
  for (const char* k : {"permissions", "other"})
    EXPECT_FALSE(isNonTaskCodexFailure(test::kindNamed(k))) << k;
  EXPECT_FALSE(isNonTaskCodexFailure(std::nullopt));
}

// runCodex against the fake agent. TMPDIR points at a private folder so the turn's own temporary
// folder can be watched.
class RunCodexTest : public ::testing::Test {
protected:
  // TMPDIR is set before any run so the turn's temporary folder is created where tempEntries can
  // see it; the repo folder must exist because it is used as the agent's working folder.
  RunCodexTest() {
    m_env.set("TMPDIR", m_tmp.path());
    ensureDir(m_work.file("repo"));
  }
  std::string repo() const { return m_work.file("repo"); }
  // Lists whatever is left in the private TMPDIR; tests expect it empty after a run, which shows
  // the turn's folder was removed.
  std::vector<std::string> tempEntries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_tmp.path()))
      names.push_back(e.path().string());
    return names;
  }
  // m_work holds the fake program, its call log and the repo; m_tmp is the folder TMPDIR points
  // at.
  TempDir m_work;
  TempDir m_tmp;
  test::EnvGuard m_env;
};

// codexOkLines is given the thread id and then input, cached and output token counts; here
// input_tokens 120 comes back as the usage.
TEST_F(RunCodexTest, SuccessfulTurn) {
  FakeAgent fake(m_work, Json{{"stdout", test::codexOkLines("t-1", 120, 20, 7)},
                              {"stderr", "Reading additional input from stdin...\n"},
                              {"lastMessage", "{\"answer\": 42}"}});
  const ProviderRequest r = baseRequest(repo());
  const ProviderResult result = runCodex(fake.program(), r);

  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.threadId, "t-1");
  EXPECT_EQ(result.finalMessage, "{\"answer\": 42}");
  // For a new thread there is nothing to subtract, so the turn's usage equals the thread's running
  // usage.
  EXPECT_EQ(result.usage, result.threadUsage);
  EXPECT_EQ(numberOr(result.usage, "input_tokens", 0), 120);
  EXPECT_FALSE(result.failureMessage);
  EXPECT_FALSE(result.failureKind); // the stdin notice on stderr is not a failure
  EXPECT_EQ(result.events.size(), 4u);
  EXPECT_FALSE(result.costUsd);
  EXPECT_GE(result.durationMs, 0);

  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The fake records whether its stdin reached end of file, so this shows runCodex closes stdin
  // rather than leaving the agent waiting for input.
  EXPECT_TRUE(calls[0]["stdinEof"].get<bool>());
  EXPECT_EQ(calls[0]["cwd"], repo());
  const auto argv = calls[0]["argv"].get<std::vector<std::string>>();
  // The prompt is the last argument, so the output file path sits just before it.
  const std::string outputFile = argv.at(argv.size() - 2);
  // rfind with position 0 is a starts-with test: the file's parent folder name must begin with the
  // prefix.
  EXPECT_EQ(baseName(dirName(outputFile)).rfind("fernwhisk-", 0), 0u);
  EXPECT_EQ(baseName(outputFile), "last-message.txt");
  // Rebuilding the arguments from the same request and the chosen path must give the exact argv
  // the fake saw.
  EXPECT_EQ(argv, buildCodexArgs(r, outputFile));
  std::vector<std::string> command = {fake.program()};
  command.insert(command.end(), argv.begin(), argv.end());
  EXPECT_EQ(result.command, command);
  EXPECT_TRUE(tempEntries().empty()) << "the turn's temporary folder is removed";
}

// No lastMessage file is written, so finalMessage is empty; the error's text wins over the bare
// turn.failed that follows it.
TEST_F(RunCodexTest, FailedTurnWithoutLastMessage) {
  FakeAgent fake(
      m_work,
      Json{{"stdout", Json::array({Json{{"type", "thread.started"}, {"thread_id", "t-2"}},
                                   Json{{"type", "error"}, {"message", "You've hit your usage limit."}},
                                   Json{{"type", "turn.failed"}}})},
           {"exitCode", 1}});
  const ProviderResult result = runCodex(fake.program(), baseRequest(repo()));
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.finalMessage, "");
  EXPECT_EQ(result.failureMessage, "You've hit your usage limit.");
  EXPECT_EQ(result.failureKind, FailureKind::UsageLimit);
  // There is no turn.completed, so no usage is reported.
  EXPECT_TRUE(result.usage.is_null());
  EXPECT_TRUE(tempEntries().empty());
}

// stdout carries no events, so there is no failure message, yet the kind is still classified from
// the stderr text.
TEST_F(RunCodexTest, FailureKindFromStderrWhenTheStreamIsSilent) {
  FakeAgent fake(m_work, Json{{"stderr", "Not inside a trusted directory and --skip-git-repo-check was not "
                                         "specified.\n"},
                              {"exitCode", 1}});
  const ProviderResult result = runCodex(fake.program(), baseRequest(repo()));
  EXPECT_FALSE(result.failureMessage);
  EXPECT_EQ(result.failureKind, FailureKind::WorkspaceUntrusted);
  EXPECT_NE(result.stderrText.find("trusted directory"), std::string::npos);
}

// A resumed turn must report the thread it asked for; each block gives its fake a distinct file
// name so the three setups don't share a call log.
TEST_F(RunCodexTest, ResumeIntegrity) {
  ProviderRequest r = baseRequest(repo());
  r.threadId = "wanted";
  {
    FakeAgent fake(m_work, Json{{"stdout", test::codexOkLines("other")}, {"lastMessage", "x"}},
                   "mismatch.json");
    try {
      runCodex(fake.program(), r);
      // Reaching this line means no exception was thrown, which the test treats as a failure.
      FAIL() << "a thread mismatch must fail";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(),
                   "Codex resume integrity failure: requested thread wanted but Codex started other. "
                   "Refusing to continue.");
    }
    // The temporary folder is checked after the throw to show cleanup also runs on the error path.
    EXPECT_TRUE(tempEntries().empty()) << "removed on the error path too";
  }
  {
    // A stream that names no thread passes the check.
    FakeAgent fake(m_work, Json{{"stdout", Json::array({Json{{"type", "turn.completed"}}})}}, "silent.json");
    EXPECT_EQ(runCodex(fake.program(), r).exitCode, 0);
  }
  {
    // The fake writes the requested thread id in place of this placeholder, so the stream names
    // "wanted" and the check passes.
    FakeAgent fake(m_work, Json{{"stdout", test::codexOkLines("{{resumeId}}")}}, "same.json");
    EXPECT_EQ(runCodex(fake.program(), r).threadId, "wanted");
    const Json argv = fake.calls().at(0)["argv"];
    // From the end, argv reads "resume", the thread id, then the prompt.
    EXPECT_EQ(argv[argv.size() - 3], "resume");
    EXPECT_EQ(argv[argv.size() - 2], "wanted");
  }
}

// The fake reports cumulative figures 1500, 1050 and 56; each part of the test gives runCodex a
// different source for the earlier figures.
TEST_F(RunCodexTest, ResumedUsageIsTheTurnsOwnShare) {
  FakeAgent fake(m_work, Json{{"stdout", test::codexOkLines("{{resumeId}}", 1500, 1050, 56)}});
  ProviderRequest r = baseRequest(repo());
  r.threadId = "thread-9";

  // Given by the caller.
  r.previousThreadUsage = Json{{"input_tokens", 500}, {"cached_input_tokens", 150}, {"output_tokens", 16}};
  ProviderResult given = runCodex(fake.program(), r);
  // With the caller's figures: 1500-500=1000, 1050-150=900, 56-16=40, while threadUsage keeps the
  // full 1500.
  EXPECT_EQ(numberOr(given.usage, "input_tokens", 0), 1000);
  EXPECT_EQ(numberOr(given.usage, "cached_input_tokens", 0), 900);
  EXPECT_EQ(numberOr(given.usage, "output_tokens", 0), 40);
  EXPECT_EQ(numberOr(given.threadUsage, "input_tokens", 0), 1500);

  // Derived from the agent's own session record when the caller has none.
  r.previousThreadUsage = nullptr;
  // CODEX_HOME points runCodex at a folder holding a session file whose name ends in the thread
  // id.
  const std::string codexHome = m_work.file("codex-home");
  m_env.set("CODEX_HOME", codexHome);
  const Json tokenCount = {
      {"type", "event_msg"},
      {"payload",
       {{"type", "token_count"},
        {"info",
         {{"total_token_usage",
           {{"input_tokens", 700}, {"cached_input_tokens", 50}, {"output_tokens", 6}}}}}}}};
  // The file holds a token_count event whose total_token_usage is read as the earlier figures:
  // 1500-700=800 input and 56-6=50 output.
  m_work.write("codex-home/sessions/2026/12/01/rollout-2026-12-01T10-00-00-thread-9.jsonl",
               "{\"type\":\"session_meta\"}\n" + tokenCount.dump() + "\n");
  ProviderResult derived = runCodex(fake.program(), r);
  EXPECT_EQ(numberOr(derived.usage, "input_tokens", 0), 800);
  EXPECT_EQ(numberOr(derived.usage, "output_tokens", 0), 50);

  // No record at all: the reported figures stand.
  m_env.set("CODEX_HOME", m_work.file("empty-home"));
  EXPECT_EQ(numberOr(runCodex(fake.program(), r).usage, "input_tokens", 0), 1500);
}

// The fake plays two turns in order: the first mixes an over-long non-JSON line, a large command
// output and a final line with no newline; the second is ended by signal 9.
TEST_F(RunCodexTest, HugeOutputPartialLinesAndSignals) {
  FakeAgent fake(
      m_work,
      Json{{"turns",
            Json::array({
                Json{{"stdout", Json::array({std::string(300000, '#')})},
                     {"hugeCommandOutput", {{"chars", 10000}, {"marker", "FERNWHISK_CHECK:big:PASS"}}},
                     {"partial", Json{{"type", "thread.started"}, {"thread_id", "tail"}}.dump()}},
                Json{{"stdout", test::codexOkLines("t")}, {"signal", 9}},
            })}});
  const ProviderResult first = runCodex(fake.program(), baseRequest(repo()));
  ASSERT_EQ(first.commandExecutions.size(), 1u);
  // The 300000-character junk line is skipped without failing the turn, and the 10000-character
  // output keeps its full length and its marker.
  EXPECT_EQ(first.commandExecutions[0].outputLength, 10000);
  EXPECT_EQ(first.commandExecutions[0].evidenceMarkers, std::vector<std::string>{"FERNWHISK_CHECK:big:PASS"});
  EXPECT_EQ(first.threadId, "tail") << "a last line without a line break still counts";

  const ProviderResult killed = runCodex(fake.program(), baseRequest(repo()));
  // A turn ended by a signal is reported with exit code 1.
  EXPECT_EQ(killed.exitCode, 1) << "ended by a signal";
}

// A long turn is read as it streams: the result keeps every command execution (each cut to its
// record size) but only the latest events and the tails of the streams.
TEST_F(RunCodexTest, LongStreamsKeepWhatTheResultRecordsNotTheStream) {
  // Writes 300 rounds of a reasoning item and a command item with about 50000 characters of output
  // each, then a turn.completed, and replays the whole stream through a shell script running cat.
  std::string stream = Json{{"type", "thread.started"}, {"thread_id", "long"}}.dump() + "\n";
  const std::string output(50000, 'o');
  const int commands = 300;
  for (int i = 0; i < commands; ++i) {
    stream +=
        Json{{"type", "item.completed"}, {"item", {{"type", "reasoning"}, {"text", "step"}}}}.dump() + "\n";
    stream += Json{{"type", "item.completed"},
                   {"item",
                    {{"type", "command_execution"},
                     {"command", "pytest -q"},
                     {"aggregated_output", "FERNWHISK_CHECK:c" + std::to_string(i) + ":PASS\n" + output},
                     {"exit_code", 0},
                     {"status", "completed"}}}}
                  .dump() +
              "\n";
  }
  stream += Json{{"type", "turn.completed"}, {"usage", {{"input_tokens", 7}}}}.dump() + "\n";
  const std::string streamFile = m_work.write("stream.jsonl", stream);
  const std::string program = m_work.write("codex", "#!/bin/sh\nexec cat '" + streamFile + "'\n");
  ::chmod(program.c_str(), 0755);

  const ProviderResult r = runCodex(program, baseRequest(repo()));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.threadId, "long");
  EXPECT_EQ(r.usage["input_tokens"], 7);
  // Every command execution is kept even though most events are dropped, and the last one still
  // has its marker.
  ASSERT_EQ(r.commandExecutions.size(), static_cast<size_t>(commands));
  EXPECT_EQ(r.commandExecutions.back().evidenceMarkers,
            std::vector<std::string>{"FERNWHISK_CHECK:c" + std::to_string(commands - 1) + ":PASS"});
  // The output is ASCII, so its byte size equals its character count and is compared to
  // COMMAND_OUTPUT_CHARS directly.
  EXPECT_EQ(r.commandExecutions.back().output.size(), COMMAND_OUTPUT_CHARS);
  // Events with whole command outputs are read but not kept; the rest up to the count.
  EXPECT_LE(r.events.size(), KEPT_EVENTS);
  EXPECT_EQ(r.events.back()["type"], "turn.completed");
  for (const Json& e : r.events)
    EXPECT_LE(e.dump().size(), KEPT_EVENT_BYTES);
  // Only the tail of stdout is kept, and it ends with the final line of the stream.
  EXPECT_LE(r.stdoutText.size(), KEPT_OUTPUT_TAIL_BYTES);
  EXPECT_TRUE(endsWith(r.stdoutText, "\"turn.completed\",\"usage\":{\"input_tokens\":7}}\n"))
      << r.stdoutText.substr(0, 200);
  // Checks the stream really is far larger than the kept tail, so the limits above are actually
  // exercised.
  EXPECT_GT(stream.size(), 40 * KEPT_OUTPUT_TAIL_BYTES);
}

// The fake writes one event and then hangs, so the turn can only end when the process dies.
TEST_F(RunCodexTest, TurnLastsUntilTheAgentEnds) {
  FakeAgent fake(m_work, Json{{"stdout", Json::array({Json{{"type", "thread.started"}, {"thread_id", "h"}}})},
                              {"hang", true}});
  // runCodex runs on another thread because it blocks until the agent exits.
  auto pending =
      std::async(std::launch::async, [&] { return runCodex(fake.program(), baseRequest(repo())); });
  // No time limit: the turn is still running while the agent is.
  for (int i = 0; i < 200 && fake.calls().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(fake.calls().size(), 1u);
  // The turn must still be pending 300 ms after the agent started, showing runCodex sets no time
  // limit of its own.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ::kill(static_cast<pid_t>(fake.calls()[0]["pid"].get<int>()), SIGKILL);
  const ProviderResult result = pending.get();
  // Killed by SIGKILL, the turn reports exit code 1 but keeps the thread id it had already read.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.threadId, "h");
  EXPECT_TRUE(tempEntries().empty());
}

// A program path that doesn't exist throws Error, and the temporary folder is still removed.
TEST_F(RunCodexTest, ProgramThatCannotStart) {
  EXPECT_THROW(runCodex(m_work.file("no-such-codex"), baseRequest(repo())), Error);
  EXPECT_TRUE(tempEntries().empty());
}

} // namespace
} // namespace tovo::agents
