/*
 * Checks how the configured provider is dispatched to an adapter, how failure kinds are
 * classified, how the display label is chosen, and how provider request and result records
 * round-trip through JSON. A FakeAgent program in a temporary directory serves as the provider
 * binary and records the argv of each call for later inspection.
 */
#include "agents/provider.hpp"
#include "config/config.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "fake_agent_support.hpp"
#include "kind_text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tovo::agents {
namespace {

using test::FakeAgent;
using test::TempDir;

TEST(ProviderDispatch, ClaudeReachesTheClaudeAdapterAndEverythingElseCodex) {
  TempDir dir;
  FakeAgent fake(dir, Json{{"stdout", test::codexOkLines("t")}});
  ProviderRequest r;
  r.cwd = dir.path();
  r.prompt = "hi";
  r.model = "m";

  // The three calls differ only in the configured provider. The third has an empty providerBinary,
  // and its codexBinary points at the fake, which still receives the call.
  runProvider(config::Config::fromJson({{"provider", "claude"}, {"providerBinary", fake.program()}}), r);
  runProvider(config::Config::fromJson({{"provider", "codex"}, {"providerBinary", fake.program()}}), r);
  runProvider(config::Config::fromJson(
                  {{"provider", "something-else"}, {"providerBinary", ""}, {"codexBinary", fake.program()}}),
              r);
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  // The first adapter starts its argv with -p, while the second provider and the unrecognized one
  // both start with exec, so an unknown provider uses the same adapter as the second.
  EXPECT_EQ(calls[0]["argv"][0], "-p");
  EXPECT_EQ(calls[1]["argv"][0], "exec");
  EXPECT_EQ(calls[2]["argv"][0], "exec");
}

TEST(ProviderDispatch, PredicatesAndLabels) {
  // usage_limit and auth are global blockers; permissions and an absent kind are not.
  for (const char* k : {"usage_limit", "auth"})
    EXPECT_TRUE(isGlobalProviderBlocker(test::kindNamed(k)));
  EXPECT_FALSE(isGlobalProviderBlocker(FailureKind::Permissions));
  EXPECT_FALSE(isGlobalProviderBlocker(std::nullopt));
  // The non-task set is wider and includes permissions, while Other and an absent kind are outside
  // it.
  for (const char* k : {"usage_limit", "auth", "model_unavailable", "effort_unavailable", "rate_limit",
                        "cli_invocation", "workspace_untrusted", "permissions"})
    EXPECT_TRUE(isNonTaskProviderFailure(test::kindNamed(k))) << k;
  EXPECT_FALSE(isNonTaskProviderFailure(FailureKind::Other));
  EXPECT_FALSE(isNonTaskProviderFailure(std::nullopt));

  // The label is a non-empty shortLabel, else label, else the provider name, else "Provider".
  auto label = [](const Json& record) { return providerLabel(config::Config::fromJson(record)); };
  EXPECT_EQ(
      label({{"provider", "codex"}, {"providerSpec", {{"label", "OpenAI Codex"}, {"shortLabel", "Codex"}}}}),
      "Codex");
  EXPECT_EQ(label({{"provider", "x"}, {"providerSpec", {{"label", "X Agent"}, {"shortLabel", ""}}}}),
            "X Agent");
  EXPECT_EQ(label({{"provider", "x"}, {"providerSpec", Json::object()}}), "x");
  EXPECT_EQ(label({{"provider", ""}}), "Provider");
}

TEST(ProviderRecords, RoundTripThroughJson) {
  ProviderRequest req;
  req.cwd = "/w";
  req.prompt = "p";
  req.model = "gpt-6-luna";
  req.effort = "high";
  req.sandbox = "workspace-write";
  req.outputSchema = "/s.json";
  req.threadId = "t";
  req.skipGitRepoCheck = true;
  req.previousThreadUsage = Json{{"input_tokens", 3}};
  // Serializing, parsing and serializing again gives the same JSON.
  const ProviderRequest back = ProviderRequest::fromJson(req.toJson());
  EXPECT_EQ(back.toJson(), req.toJson());
  // A null threadId reads back as an empty optional.
  EXPECT_TRUE(ProviderRequest::fromJson(Json{{"threadId", nullptr}}).threadId == std::nullopt);

  ProviderResult res;
  res.exitCode = 0;
  res.threadId = "t";
  res.finalMessage = "{}";
  res.events = Json::array({Json{{"type", "turn.completed"}}});
  res.commandExecutions.push_back(makeCommandExecution("ls", std::nullopt, "completed", "a"));
  res.usage = Json{{"input_tokens", 1}, {"cached_input_tokens", 0}, {"output_tokens", 2}};
  res.costUsd = 0.25;
  res.stderrText = "err";
  res.stdoutText = "out";
  res.durationMs = 12;
  res.command = {"codex", "exec"};
  // In JSON the text fields are named stdout and stderr, an unset failureKind is null, an unset
  // threadUsage is left out, and a missing command exit code is null.
  const Json j = res.toJson();
  EXPECT_EQ(j["stderr"], "err");
  EXPECT_EQ(j["stdout"], "out");
  EXPECT_TRUE(j["failureKind"].is_null());
  EXPECT_FALSE(j.contains("threadUsage"));
  EXPECT_TRUE(j["commandExecutions"][0]["exitCode"].is_null());
  EXPECT_EQ(ProviderResult::fromJson(j).toJson(), j);

  // Stored numbers that fit no integer read as the fallbacks.
  const double huge = 1e300;
  const ProviderResult odd = ProviderResult::fromJson(
      {{"exitCode", huge}, {"durationMs", -huge}, {"commandExecutions", {{{"outputLength", huge}}}}});
  // The fallbacks are 1 for exitCode and 0 for durationMs and outputLength.
  EXPECT_EQ(odd.exitCode, 1);
  EXPECT_EQ(odd.durationMs, 0);
  EXPECT_EQ(odd.commandExecutions.at(0).outputLength, 0);
}

TEST(ProviderRecords, CommandOutputIsCutAfterMarkersAreTaken) {
  std::string output = "FERNWHISK_CHECK:early:PASS\n" + std::string(6000, 'x') + "é";
  const CommandExecution c = makeCommandExecution("make", 0.0, "completed", output);
  // outputLength counts characters: the marker line is 26 characters plus a newline, then 6000 x's
  // and one é, 6028 in all, though the é makes it 6029 bytes.
  EXPECT_EQ(c.outputLength, 6000 + 27 + 1);
  // The kept output is 4000 characters taken from the end, so it still ends with the whole é.
  EXPECT_EQ(charCount(c.output), 4000u);
  EXPECT_TRUE(endsWith(c.output, "é"));
  // The marker sits at the start, outside the kept tail, yet is still found, so markers are
  // collected from the full output before it is cut.
  EXPECT_EQ(c.evidenceMarkers, std::vector<std::string>{"FERNWHISK_CHECK:early:PASS"});
  EXPECT_EQ(c.toJson()["exitCode"], 0);
}

} // namespace
} // namespace tovo::agents
