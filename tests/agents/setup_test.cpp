// The setup and doctor commands end to end: the built tovo-ai with fake agents on PATH.
#include "core/files.hpp"
#include "core/text.hpp"
#include "fake_agent_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tovo {
namespace {

using test::FakeAgent;
using test::TempDir;

class SetupCommandTest : public ::testing::Test {
protected:
  // Links named after the agents in a folder that becomes the whole search path.
  void install(const std::vector<std::string>& names) {
    m_clean.env().set("PATH", test::fakeAgentBin(m_work, names) + ":/usr/bin:/bin");
  }
  std::string settingsPath() const { return m_clean.userDir() + "/settings.json"; }
  Json settings() const {
    auto text = readFile(settingsPath());
    return text ? parseJsonText(*text).value_or(Json()) : Json();
  }
  test::CommandResult tovo(const std::vector<std::string>& args) {
    return test::runTovo(args, m_work.path());
  }

  test::CleanEnvironment m_clean;
  TempDir m_work;
};

const Json SCENARIO = {{"versions", {{"codex", "codex-cli 0.177.3"}, {"claude", "2.1.347 (Claude Code)"}}},
                       {"login", {{"exitCode", 0}, {"stdout", "Logged in using an API key - sk-***\n"}}}};

TEST_F(SetupCommandTest, BothAgentsInstalledPicksCodex) {
  install({"codex", "claude"});
  FakeAgent fake(m_work, SCENARIO);
  const auto r = tovo({"setup"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = splitLines(r.out);
  const std::vector<std::string> head = {
      "Tovo setup",
      "",
      "✓ OpenAI Codex: codex-cli 0.177.3",
      "✓ Anthropic Claude Code: 2.1.347 (Claude Code) · experimental adapter",
      "",
      "✓ Default provider: OpenAI Codex",
      "✓ Default mode: balanced",
      "✓ Automatic model-catalogue updates: on"};
  ASSERT_GT(lines.size(), head.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head);
  // The test environment's catalogue URL refuses connections.
  EXPECT_TRUE(startsWith(lines[head.size()],
                         "△ Remote catalogue unavailable; bundled/cached catalogue remains active ("))
      << lines[head.size()];
  EXPECT_EQ(lines[head.size() + 1], "");
  EXPECT_EQ(lines[head.size() + 2], "Tovo doctor · Codex");
  EXPECT_NE(r.out.find("\n✓ Codex login: Logged in using an API key - sk-***\n"), std::string::npos);
  EXPECT_TRUE(endsWith(r.out,
                       "\n\nReady. Run `fernwhisk ui` for the local dashboard, or `fernwhisk run \"your "
                       "task\"` from a Git repository.\n"))
      << r.out;

  const Json s = settings();
  EXPECT_EQ(s["provider"], "codex");
  EXPECT_EQ(s["mode"], "balanced");
  EXPECT_EQ(s["autoCatalogUpdates"], true);
  EXPECT_FALSE(s.contains("catalogUrl"));
  EXPECT_TRUE(s["updatedAt"].is_string());
}

TEST_F(SetupCommandTest, OnlyClaudeInstalledWithARemoteCatalogue) {
  install({"claude"});
  FakeAgent fake(m_work, SCENARIO);
  Json catalog = parseJsonText(*readFile(std::string(TOVO_SOURCE_DIR) + "/catalog/models.json")).value();
  catalog["catalogVersion"] = "2027.01.01.1";
  test::LocalHttpServer server([&](const test::HttpExchange&) {
    test::HttpReply reply;
    reply.body = catalog.dump();
    return reply;
  });
  const std::string url = server.url("/catalog/models.json");

  const auto r = tovo({"setup", "--catalog-url", url});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("○ OpenAI Codex: not installed\n✓ Anthropic Claude Code: 2.1.347 (Claude Code) · "
                       "experimental adapter\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("✓ Default provider: Anthropic Claude Code\n"), std::string::npos);
  EXPECT_NE(r.out.find("✓ Model catalogue refreshed from " + url + "\n\nTovo doctor · Claude\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Model catalogue: cache · 2027.01.01.1\n"), std::string::npos);
  EXPECT_EQ(settings()["provider"], "claude");
  EXPECT_EQ(settings()["catalogUrl"], url);
}

TEST_F(SetupCommandTest, RefusalsLeaveTheSettingsUntouched) {
  writeFileAtomic(settingsPath(), "{\n  \"provider\": \"claude\",\n  \"keep\": 1\n}\n");
  const std::string before = *readFile(settingsPath());
  FakeAgent fake(m_work, SCENARIO);

  install({});
  auto r = tovo({"setup"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "\nTovo error: No supported coding-agent CLI detected. Install OpenAI Codex or Anthropic Claude "
            "Code first.\n");

  install({"claude"});
  r = tovo({"setup", "--provider", "nope"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "\nTovo error: Unknown provider 'nope'\n");

  r = tovo({"setup", "--provider", "codex"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "\nTovo error: OpenAI Codex CLI is not installed or not on PATH\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(*readFile(settingsPath()), before);
}

TEST_F(SetupCommandTest, DoctorExitStatusAndProbes) {
  const std::string limit = "You've hit your usage limit. Upgrade to Pro.";
  Json scenario = SCENARIO;
  scenario["version"] = "codex-cli 0.177.3";
  scenario["stdout"] =
      Json::array({Json{{"type", "error"}, {"message", limit}}, Json{{"type", "turn.failed"}}});
  scenario["exitCode"] = 1;
  FakeAgent fake(m_work, scenario);
  m_clean.env().set("FERNWHISK_CODEX_BIN", fake.program());

  auto r = tovo({"doctor"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(startsWith(r.out,
                         "Tovo doctor · Codex\n\n✓ Runtime: tovo-ai 0.8.7 (native)\n✓ Codex CLI: codex-cli "
                         "0.177.3\n"))
      << r.out;

  const std::string probeDir = m_work.file("probe-here");
  ensureDir(probeDir);
  r = tovo({"doctor", "--probe-models", "--cwd", probeDir});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(endsWith(
      r.out, "\nLive model probes (tiny Codex turns):\n✗ cheap   gpt-6-luna · low — " + limit +
                 "\n↳ Global provider blocker detected (usage_limit); skipped 3 remaining probes.\n"))
      << r.out;
  EXPECT_EQ(fake.calls().back()["cwd"], probeDir);

  // A failing login check: no probes at all.
  scenario["login"] = Json{{"exitCode", 1}};
  FakeAgent loggedOut(m_work, scenario, "logged-out.json");
  r = tovo({"doctor", "--probe-models"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("✗ Codex login: Run: codex login\n"), std::string::npos);
  EXPECT_EQ(r.out.find("Live model probes"), std::string::npos);
  for (const auto& call : loggedOut.calls())
    EXPECT_NE(call["argv"][0], "exec");
}

} // namespace
} // namespace tovo
