/*
 * Checks that the access token read from CODEX_HOME's auth.json travels only in the usage request.
 * A fake app server answers with a weekly-only window, and a local HTTP server stands in for the
 * usage endpoint. That server answers three reads in turn with a good body, a 401, and a broken
 * body that echoes the authorization header. The three results are then written to the ledger, the
 * run state, a handoff and stdout, and every file and both output streams are searched for the
 * token.
 */
#include "config/paths.hpp"
#include "engine/handoff.hpp"
#include "forecast/usage.hpp"
#include "records/ledger.hpp"
#include "records/run_state.hpp"

#include "core/files.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <iostream>

namespace tovo::engine {
namespace {

using namespace records;

using forecast::readProviderUsage;

const std::string FAKE = std::string(TOVO_FAKES_DIR) + "/fake_app_server";

// A config that runs the given program as the codex provider binary.
config::Config codexAt(const std::string& program) {
  return config::Config::fromJson({{"provider", "codex"}, {"providerBinary", program}});
}
const std::string TOKEN = "tok-5e4d3c2b1a-SECRET";
// Only a 10080-minute window, so the extra usage request to the local server is what the good read
// adds to its result.
const char* WEEKLY_ONLY = R"({"rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":10080}},
  "ordinaryUsageAllowed":true})";
const char* WEB_ANSWER = R"({"plan_type":"plus","rate_limit":{"allowed":true,
  "primary_window":{"used_percent":70,"limit_window_seconds":18000}}})";

// Every file below `root` whose content holds `needle`, except `skip`.
std::vector<std::string> filesContaining(const std::string& root, const std::string& needle,
                                         const std::string& skip) {
  // Walks the tree depth-first, recursing into subdirectories; a directory that cannot be opened
  // contributes nothing.
  std::vector<std::string> found;
  DIR* d = ::opendir(root.c_str());
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = joinPath(root, name);
    if (isDirectory(path)) {
      for (auto& f : filesContaining(path, needle, skip))
        found.push_back(f);
    } else if (path != skip && contains(readFile(path).value_or(""), needle)) {
      found.push_back(path);
    }
  }
  ::closedir(d);
  return found;
}

// The bearer token travels in its one header only: not in any record the program keeps, not in
// its output, not even when the read fails.
TEST(UsageSecretTest, TheAccessTokenNeverReachesFilesOrOutput) {
  test::CleanEnvironment env;
  test::TempDir dir;
  env.env().set("FAKE_APP_SERVER_MODE", "answer");
  env.env().set("FAKE_APP_SERVER_ANSWER", dir.write("answer.json", WEEKLY_ONLY));
  env.env().set("CODEX_HOME", dir.file("codex-home"));
  // Atomic because the server's handler reads it while the test changes it between reads.
  std::atomic<int> answer = 0; // 0: good, 1: refused, 2: a broken body that echoes the authorization header
  test::LocalHttpServer server([&](const test::HttpExchange& request) {
    if (answer == 1) return test::HttpReply::with(401, R"({"detail":"bad token"})");
    if (answer == 2)
      return test::HttpReply::with(200, "{\"echo\": \"" + request.headers.at("authorization") + "\" <broken");
    return test::HttpReply::with(200, WEB_ANSWER);
  });
  env.env().set("TOVO_CODEX_USAGE_URL", server.url("/u"));
  // auth.json is the one file allowed to hold the token, so both scans skip it.
  const std::string authPath =
      dir.write("codex-home/auth.json", R"({"tokens":{"access_token":")" + TOKEN + R"("}})");
  const std::string project = dir.file("project");
  ensureDir(project);

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Output is captured around every read and write below, so anything printed along the way is
  // searched for the token too.
  const Json good = toJson(readProviderUsage(codexAt(FAKE)));
  answer = 1;
  const Json bad = toJson(readProviderUsage(codexAt(FAKE)));
  answer = 2;
  const Json broken = toJson(readProviderUsage(codexAt(FAKE)));
  Ledger ledger(config::ledgerPath(project), "run-1");
  ledger.add({{"kind", "forecast_ready"}, {"usage", good}});
  ledger.add({{"kind", "run_paused"}, {"usage", bad}});
  ledger.add({{"kind", "run_paused"}, {"usage", broken}});
  // The broken result is printed on purpose, so stdout is searched as well as files.
  std::cout << dumpLine(broken) << std::endl;
  Json state = {{"runId", "run-1"},
                {"status", "paused"},
                {"cwd", project},
                {"usage", good},
                {"pause", {{"reason", "usage_limit"}, {"usage", bad}}},
                {"lastUsage", broken}};
  saveRunState(project, RunState::fromJson(state));
  // The same usage values reach a saved run state and a handoff document, the other places usage
  // is kept.
  writeHandoff(project, RunState::fromJson(state), {"usage_limit", good});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(bad["fallbackError"], "Codex usage endpoint returned 401");
  EXPECT_EQ(broken["fallbackError"], "Codex usage endpoint returned a body that is not JSON");
  EXPECT_EQ(good["source"], "codex-app-server+chatgpt-usage");
  // Three requests arrived, so the token was sent on each read, including the two that failed.
  EXPECT_EQ(server.received().size(), 3u);
  // Even the broken body that echoed the header leaves no trace in the returned usage.
  EXPECT_FALSE(contains(good.dump() + bad.dump() + broken.dump(), TOKEN));
  EXPECT_FALSE(contains(out + err, TOKEN));
  EXPECT_EQ(filesContaining(dir.path(), TOKEN, authPath), std::vector<std::string>{});
  // The home directory is searched as well, since state may be kept there rather than in the test
  // folder.
  EXPECT_EQ(filesContaining(env.home(), TOKEN, authPath), std::vector<std::string>{});
}

} // namespace
} // namespace tovo::engine
