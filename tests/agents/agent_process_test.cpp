/*
 * Runs small shell scripts through runAgentProcess and checks that every output line reaches
 * onOutputLine with its stream and length, that standard error lands in err, and that an event
 * line over the size limit is replaced in out by a note. A second case shows that setting the
 * cancel flag from the line callback stops a run early.
 */
#include "agents/agent_process.hpp"

#include "agents/codex.hpp"
#include "core/json.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace tovo::agents {
namespace {

using test::TempDir;

TEST(AgentProcess, EveryLineReachesTheCallerAndAnOversizedEventIsSkippedExplicitly) {
  TempDir dir;
  // Over 500 bytes once printed, so it is longer than the 200 passed below, while every other line
  // stays shorter.
  const std::string big =
      Json{{"type", "item.completed"}, {"item", {{"text", std::string(500, 'x')}}}}.dump();
  const std::string script = "cat; echo '{\"type\":\"thread.started\",\"thread_id\":\"t1\"}'; echo '" + big +
                             "'; echo 'progress' >&2; pwd >&2; "
                             "echo '{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":3}}'";
  ProviderRequest request;
  request.cwd = dir.path();
  std::vector<std::pair<OutputStream, size_t>> seen;
  request.onOutputLine = [&](const OutputLine& line) { seen.push_back({line.stream, line.length}); };

  const AgentOutput out = runAgentProcess({"sh", "-c", script}, request, {}, 200);
  EXPECT_EQ(out.exitCode, 0);
  // `cat` read end-of-file at once: standard input is closed.
  EXPECT_EQ(out.err, "progress\n" + dir.path() + "\n");
  // Three lines arrive on standard output and two on standard error, the working folder among
  // them.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1], std::make_pair(OutputStream::Stdout, big.size())) << "the cut line is still reported";

  EXPECT_NE(out.out.find("[Tovo: an output line of " + std::to_string(big.size()) + " bytes"),
            std::string::npos);
  // None of the x's survive in out; only the note gives the line's size, so the Codex parser finds
  // just the two real events.
  EXPECT_EQ(out.out.find("xxxx"), std::string::npos);
  const CodexStream stream = parseCodexEvents(out.out);
  EXPECT_EQ(stream.events.size(), 2u) << "the note is not an event";
  EXPECT_EQ(stream.threadId, "t1");
  EXPECT_EQ(stream.usage["input_tokens"], 3);
}

TEST(AgentProcess, ACancelledTurnEndsTheAgentEarly) {
  TempDir dir;
  ProviderRequest request;
  request.cwd = dir.path();
  std::atomic<bool> cancel{false};
  request.cancel = &cancel;
  request.onOutputLine = [&](const OutputLine& line) {
    if (line.text == "working") cancel = true;
  };
  // Without cancellation, wait would block for 1000 seconds; the callback raises the flag as soon
  // as "working" arrives.
  const AgentOutput out = runAgentProcess({"sh", "-c", "sleep 1000 & echo working; wait"}, request);
  EXPECT_TRUE(out.cancelled);
  EXPECT_EQ(out.exitCode, 1);
}

} // namespace
} // namespace tovo::agents
