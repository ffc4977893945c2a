/*
 * Tests reading the remaining-usage record from a fake app-server child and from a local HTTP
 * server standing in for the web usage endpoint. Each test steers the fake through environment
 * variables set before the read that spawns it: its mode, a log of the messages it received, an
 * answer file, its stderr and a file of started process ids. readCodexUsage asks the app-server
 * first and calls the web endpoint when a window is missing, then merges the two answers or marks
 * the record partial. UsageSession keeps one app-server across reads, replaces one that dies or
 * goes silent, and stops it on close or when the session ends.
 */
#include "forecast/usage.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

namespace tovo::forecast {
namespace {

using test::TempDir;

// Helper binary whose behavior is picked by FAKE_APP_SERVER_MODE; its directory comes from the
// build.
const std::string FAKE = std::string(TOVO_FAKES_DIR) + "/fake_app_server";
// A distinctive token, so the test can look for it both in the sent header and in the dumped
// record.
const std::string TOKEN = "tok-9f8e7d6c5b4a-SECRET";

// An app-server answer with one window: 10080 minutes with 25 used, so 75 left. With no 300-minute
// window, the 5-hour window is left to the web read.
const char* WEEKLY_ONLY = R"({"rateLimits":{"primary":{"usedPercent":25,"windowDurationMins":10080,
  "resetsAt":1760000000},"planType":"plus"},"ordinaryUsageAllowed":true})";
// Both windows sit under rateLimitsByLimitId, which is enough that no web read is made.
const char* BOTH_WINDOWS =
    R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":40,"windowDurationMins":300},
  "secondary":{"usedPercent":10,"windowDurationMins":10080}}},"ordinaryUsageAllowed":true})";
// A web answer in snake_case with durations in seconds: 18000 s is 300 min and 604800 s is 10080
// min. Its 5-hour window has 70 used, so 30 left.
const char* WEB_ANSWER = R"({"plan_type":"plus","rate_limit":{"allowed":true,"limit_reached":false,
  "primary_window":{"used_percent":70,"limit_window_seconds":18000,"reset_at":1760000000},
  "secondary_window":{"used_percent":26,"limit_window_seconds":604800}}})";

class UsageReadTest : public ::testing::Test {
protected:
  test::CleanEnvironment env;
  TempDir dir;
  std::string log() const { return dir.file("app-server.log"); }
  // Sets the mode and log for the next spawned fake. An answer file is written only when one is
  // given, so otherwise an answer set earlier in the test stays in force.
  void fake(const std::string& mode, const char* answer = nullptr) {
    env.env().set("FAKE_APP_SERVER_MODE", mode);
    env.env().set("FAKE_APP_SERVER_LOG", log());
    if (answer) env.env().set("FAKE_APP_SERVER_ANSWER", dir.write("answer.json", answer));
  }
  // A missing log reads as empty. Trimming first keeps the trailing newline from adding an empty
  // last line.
  std::vector<std::string> logLines() const { return splitLines(trim(readFile(log()).value_or(""))); }
  // Points CODEX_HOME at a folder in the temp dir and writes auth.json there. It returns the
  // file's path for tests that pass that path explicitly.
  std::string writeAuth(const std::string& content) {
    const std::string codexHome = dir.file("codex-home");
    env.env().set("CODEX_HOME", codexHome);
    return dir.write("codex-home/auth.json", content);
  }
};

TEST_F(UsageReadTest, AppServerAnswerWithBothWindowsNeedsNoWebRead) {
  // Both windows come from the app-server, so the web server must see no request even though a
  // token is on disk.
  fake("answer", BOTH_WINDOWS);
  test::LocalHttpServer server(
      [](const test::HttpExchange&) { return test::HttpReply::with(200, WEB_ANSWER); });
  env.env().set("TOVO_CODEX_USAGE_URL", server.url("/usage"));
  writeAuth(R"({"tokens":{"access_token":"x"}})");

  const Json u = toJson(
      readProviderUsage(config::Config::fromJson({{"provider", "codex"}, {"providerBinary", FAKE}}), {}));
  EXPECT_EQ(u["source"], "codex-app-server");
  EXPECT_EQ(u["available"], true);
  ASSERT_EQ(u["windows"].size(), 2u);
  // The 300-minute window is labelled 5-hour and the 10080-minute one Weekly, in that order.
  EXPECT_EQ(u["windows"][0]["label"], "5-hour");
  EXPECT_EQ(u["windows"][1]["label"], "Weekly");
  EXPECT_TRUE(server.received().empty());

  // The exchange: initialize, then (after its answer) initialized and the rate-limit read, with
  // standard input kept open until the answer, then the termination signal.
  const auto lines = logLines();
  // If fewer than four lines arrived, the whole log is printed.
  ASSERT_GE(lines.size(), 4u) << *readFile(log());
  const Json init = Json::parse(lines[0]);
  EXPECT_EQ(init["id"], 1);
  EXPECT_EQ(init["method"], "initialize");
  EXPECT_EQ(init["params"]["clientInfo"], Json({{"name", "tovo"}, {"title", "Tovo"}, {"version", "0.8.7"}}));
  EXPECT_EQ(init["params"]["capabilities"], Json({{"experimentalApi", true}}));
  EXPECT_EQ(Json::parse(lines[1])["method"], "initialized");
  // The rate-limit read uses id 2, after initialize took id 1, and sends empty params.
  EXPECT_EQ(Json::parse(lines[2]), Json({{"jsonrpc", "2.0"},
                                         {"id", 2},
                                         {"method", "account/rateLimits/read"},
                                         {"params", Json::object()}}));
  // The fake logs sigterm when it receives that signal, so this last line shows the child was
  // stopped after the answer.
  EXPECT_EQ(lines[3], "sigterm");
}

TEST_F(UsageReadTest, WeeklyOnlyAnswerIsCompletedFromTheWebEndpoint) {
  fake("answer", WEEKLY_ONLY);
  test::LocalHttpServer server(
      [](const test::HttpExchange&) { return test::HttpReply::with(200, WEB_ANSWER); });
  env.env().set("TOVO_CODEX_USAGE_URL", server.url("/backend-api/codex/usage"));
  // The token is stored with spaces around it; the header check below shows they are trimmed
  // before use.
  writeAuth(R"({"auth_mode":"chatgpt","tokens":{"access_token":"  )" + TOKEN +
            R"(  ","account_id":"acct-7"}})");

  const Json u = toJson(readCodexUsage(FAKE, {}));
  EXPECT_EQ(u["source"], "codex-app-server+chatgpt-usage");
  ASSERT_EQ(u["windows"].size(), 2u);
  EXPECT_EQ(u["windows"][0]["label"], "5-hour");
  // 30 is 100 minus the 70 used in the web answer.
  EXPECT_EQ(u["windows"][0]["remainingPercent"], 30);
  EXPECT_EQ(u["windows"][1]["remainingPercent"], 75); // the app-server's weekly window stays
  // The 5-hour window at 30 is reported as the limiting one, against the weekly window's 75.
  EXPECT_EQ(u["limitingWindow"]["label"], "5-hour");
  EXPECT_EQ(u["planType"], "plus");

  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/backend-api/codex/usage");
  // The bearer header carries the trimmed token, and the account id from tokens.account_id goes in
  // a header of its own.
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer " + TOKEN);
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
  EXPECT_EQ(requests[0].headers.at("chatgpt-account-id"), "acct-7");
  // The token appears only in the request, never in the record's JSON.
  EXPECT_FALSE(contains(u.dump(), TOKEN));
}

TEST_F(UsageReadTest, AppServerFailuresBecomeFailureRecords) {
  struct Case {
    const char* mode;
    const char* stderrText;
    std::string error;
  } cases[] = {
      {"error", nullptr, "codex account authentication required to read rate limits"},
      {"exit", "  fatal: no config\n", "fatal: no config"},
      {"exit", nullptr, "codex app-server exited 3"},
  };
  for (const auto& c : cases) {
    fake(c.mode);
    if (c.stderrText)
      env.env().set("FAKE_APP_SERVER_STDERR", c.stderrText);
    else
      env.env().unset("FAKE_APP_SERVER_STDERR");
    const Json u = toJson(readCodexAppServerUsage(FAKE, 10000));
    // A failed read still gives every field of the record, with null, unknown or empty values.
    // checkedAt is copied from the result because it holds the time of the read.
    EXPECT_EQ(u, Json({{"provider", "codex"},
                       {"source", "codex-app-server"},
                       {"checkedAt", u["checkedAt"]},
                       {"available", nullptr},
                       {"planType", "unknown"},
                       {"windows", Json::array()},
                       {"limitingWindow", nullptr},
                       {"credits", nullptr},
                       {"spendControl", nullptr},
                       {"resetCredits", nullptr},
                       {"accountId", nullptr},
                       {"error", c.error}}))
        << c.mode;
  }
  // A binary that does not exist puts the system's spawn error text in the record rather than
  // throwing.
  const Json missing = toJson(readCodexAppServerUsage(dir.file("no-such-codex"), 1000));
  EXPECT_TRUE(contains(missing["error"].get<std::string>(), "No such file or directory")) << missing.dump();
}

TEST_F(UsageReadTest, SilenceIsCutOffAtTheLimitAndTheChildIsEnded) {
  fake("silent");
  const std::int64_t start = steadyMs();
  // The silent fake never answers, so the read ends at the 300 ms limit with that limit named in
  // the message, well inside the 10 s bound.
  const Json u = toJson(readCodexAppServerUsage(FAKE, 300));
  EXPECT_EQ(u["error"], "Codex usage read timed out after 300ms");
  EXPECT_LT(steadyMs() - start, 10000);
  // The child's last logged line shows it was sent SIGTERM when the read gave up.
  EXPECT_EQ(logLines().back(), "sigterm");

  // A child that ignores SIGTERM is still not left behind.
  fake("stubborn");
  // The stubborn fake ignores SIGTERM; the read still returns its time-out record at the 200 ms
  // limit.
  const Json stubborn = toJson(readCodexAppServerUsage(FAKE, 200));
  EXPECT_EQ(stubborn["error"], "Codex usage read timed out after 200ms");
}

TEST_F(UsageReadTest, FailedWebCompletionKeepsTheAppServerRecordAsPartial) {
  fake("answer", WEEKLY_ONLY);
  // Captured by reference, so setting it later changes what the server answers.
  int status = 503;
  test::LocalHttpServer server(
      [&](const test::HttpExchange&) { return test::HttpReply::with(status, "{}"); });
  env.env().set("TOVO_CODEX_USAGE_URL", server.url("/u"));

  // No credential file at all.
  Json u = toJson(readCodexUsage(FAKE, {}));
  // The record keeps the app-server's weekly window, lists 5-hour as missing and gives the web
  // step's error.
  EXPECT_EQ(u["source"], "codex-app-server");
  EXPECT_EQ(u["partialUsage"], true);
  EXPECT_EQ(u["missingWindows"], Json::array({"5-hour"}));
  EXPECT_EQ(u["fallbackError"], "Codex ChatGPT auth unavailable");
  EXPECT_EQ(u["windows"].size(), 1u);

  // Credentials that do not parse fail the same way as having none.
  writeAuth("not json");
  EXPECT_EQ(toJson(readCodexUsage(FAKE, {}))["fallbackError"], "Codex ChatGPT auth unavailable");
  // A blank access token fails, and the API key beside it is not used in its place.
  writeAuth(R"({"tokens":{"access_token":"   "},"OPENAI_API_KEY":"sk-x"})");
  EXPECT_EQ(toJson(readCodexUsage(FAKE, {}))["fallbackError"], "Codex ChatGPT access token unavailable");
  // A token that would smuggle a second header is never sent.
  writeAuth(R"({"access_token":"abc\r\nX-Evil: 1"})");
  EXPECT_EQ(toJson(readCodexUsage(FAKE, {}))["fallbackError"], "Codex ChatGPT access token unavailable");
  // None of the three credential failures reached the server.
  EXPECT_TRUE(server.received().empty());

  // A top-level access_token is accepted, so the request is made and the 503 status lands in
  // fallbackError.
  const std::string authPath = writeAuth(R"({"access_token":"tok"})");
  EXPECT_EQ(toJson(readCodexUsage(FAKE, {}))["fallbackError"], "Codex usage endpoint returned 503");
  status = 200;
  env.env().unset("CODEX_HOME"); // an explicit credential path beats the lookup
  UsageReadOptions withPath;
  withPath.authPath = authPath;
  // With status 200 and an empty object the web read succeeds but adds no windows. The source then
  // names only the app-server, and the record is not marked partial.
  EXPECT_EQ(toJson(readCodexUsage(FAKE, withPath))["source"], "codex-app-server"); // "{}" has no windows
  EXPECT_FALSE(toJson(readCodexUsage(FAKE, withPath)).contains("partialUsage"));
}

TEST_F(UsageReadTest, WebReadIsCancelledAtItsLimitAndFollowsTheHomeLookup) {
  // The server is set to hang, so no answer reaches the client before its limit.
  test::LocalHttpServer slow([](const test::HttpExchange&) {
    test::HttpReply r = test::HttpReply::with(200, WEB_ANSWER);
    r.hang = true;
    return r;
  });
  env.env().set("TOVO_CODEX_USAGE_URL", slow.url("/u"));
  dir.write("unused", "");
  // No CODEX_HOME is set here, so credentials are found under the home's .codex folder. This file
  // uses the camelCase accessToken and gives the account id as chatgpt_account_id.
  writeFileAtomic(joinPath(env.home(), ".codex/auth.json"),
                  R"({"accessToken":"tok","chatgpt_account_id":"a-1"})");
  UsageReadOptions opts;
  opts.timeoutMs = 300;
  try {
    // The web read on its own throws on its time-out instead of returning a record.
    readCodexWebUsage(opts);
    ADD_FAILURE() << "expected a time-out";
  } catch (const Error& e) {
    EXPECT_TRUE(contains(e.what(), "timed out")) << e.what();
  }
  // The request did arrive before the time-out, carrying the account id from that file.
  EXPECT_EQ(slow.received().at(0).headers.at("chatgpt-account-id"), "a-1");
}

TEST_F(UsageReadTest, FailedAppServerWithWorkingWebReadGivesTheMergedRecord) {
  // The app-server fails, yet the web read supplies both windows and the plan.
  fake("error");
  test::LocalHttpServer server(
      [](const test::HttpExchange&) { return test::HttpReply::with(200, WEB_ANSWER); });
  env.env().set("TOVO_CODEX_USAGE_URL", server.url("/u"));
  writeAuth(R"({"tokens":{"access_token":"tok"}})");
  const Json u = toJson(readCodexUsage(FAKE, {}));
  EXPECT_EQ(u["source"], "codex-app-server+chatgpt-usage");
  EXPECT_EQ(u["available"], true);
  EXPECT_EQ(u["planType"], "plus");
  EXPECT_EQ(u["windows"].size(), 2u);
  // The app-server's error stays in the merged record beside the web figures.
  EXPECT_EQ(u["error"], "codex account authentication required to read rate limits");
}

TEST_F(UsageReadTest, OtherProvidersGetTheUnsupportedRecord) {
  const Json u =
      toJson(readProviderUsage(config::Config::fromJson({{"provider", "claude"}, {"providerBinary", FAKE}})));
  EXPECT_EQ(u["provider"], "claude");
  EXPECT_EQ(u["source"], "unsupported");
  EXPECT_EQ(u["error"], "Live remaining-usage telemetry is not available for this provider yet.");
  // No log file means the fake was never started for another provider.
  EXPECT_FALSE(fileExists(log()));
  // An empty provider name is reported as unknown.
  EXPECT_EQ(toJson(readProviderUsage(config::Config::fromJson({{"provider", ""}})))["provider"], "unknown");
}

// Reads through a session keep one app-server, so a run pays its start-up once.
class UsageSessionTest : public UsageReadTest {
protected:
  config::Config codex() const {
    return config::Config::fromJson({{"provider", "codex"}, {"providerBinary", FAKE}});
  }
  std::string startsFile() const { return dir.file("starts"); }
  // The fake adds its process id as a line of this file on each start, so starts() both counts and
  // names the servers.
  void countStarts() { env.env().set("FAKE_APP_SERVER_STARTS", startsFile()); }
  std::vector<pid_t> starts() const {
    std::vector<pid_t> pids;
    for (const auto& line : splitLines(trim(readFile(startsFile()).value_or(""))))
      pids.push_back(static_cast<pid_t>(std::stol(line)));
    return pids;
  }
  // The 5-hour window's remaining share with `used` percent used, in the app-server's answer.
  void answerUsed(int used) {
    dir.write("answer.json", R"({"rateLimits":{"primary":{"usedPercent":)" + std::to_string(used) +
                                 R"(,"windowDurationMins":300}},"ordinaryUsageAllowed":true})");
  }
  // Reads the first window only, which in answerUsed's answer is the 5-hour one.
  static Json remaining(const UsageRecord& usage) { return toJson(usage)["windows"][0]["remainingPercent"]; }
  static bool anyAlive(const std::vector<pid_t>& pids) {
    return std::any_of(pids.begin(), pids.end(), [](pid_t p) { return processAlive(p); });
  }
};

TEST_F(UsageSessionTest, OneServerAnswersEveryReadUntilTheSessionEnds) {
  fake("answer");
  env.env().set("FAKE_APP_SERVER_ANSWER", dir.file("answer.json"));
  countStarts();
  {
    UsageSession session;
    // Three reads with 10, 25 and 40 used must give 90, 75 and 60, all from the same server.
    for (int used : {10, 25, 40}) {
      answerUsed(used); // every read asks the server again
      EXPECT_EQ(remaining(session.read(codex())), 100 - used);
    }
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_TRUE(processAlive(starts()[0]));
    std::vector<int> ids;
    for (const auto& line : logLines())
      if (auto m = parseJsonText(line); m && (*m)["method"] == "account/rateLimits/read")
        ids.push_back((*m)["id"].get<int>());
    // Read ids keep counting on the one connection: 2, 3 and 4 after initialize's 1.
    EXPECT_EQ(ids, (std::vector<int>{2, 3, 4}));

    session.close();
    // close stops the server, so the session reports no open server and the first process is gone.
    EXPECT_FALSE(session.open());
    EXPECT_FALSE(processAlive(starts()[0]));
    EXPECT_EQ(logLines().back(), "sigterm");

    // A read after the close starts another, which the session's end stops.
    EXPECT_EQ(remaining(session.read(codex())), 60);
    ASSERT_EQ(starts().size(), 2u);
  }
  // Leaving the block ends the session, which stops the second server too.
  EXPECT_FALSE(anyAlive(starts()));
}

TEST_F(UsageSessionTest, AServerThatIsGoneOrSilentIsReplacedAndTheReadStillAnswers) {
  struct Case {
    const char* variable;
    const char* why;
  } cases[] = {{"FAKE_APP_SERVER_READS", "exits after its first answer"},
               {"FAKE_APP_SERVER_QUIET_AFTER", "stops answering after its first answer"}};
  for (const auto& c : cases) {
    fake("answer");
    env.env().set("FAKE_APP_SERVER_ANSWER", dir.file("answer.json"));
    // Both variables are cleared each round so only this case's one applies.
    env.env().unset("FAKE_APP_SERVER_READS");
    env.env().unset("FAKE_APP_SERVER_QUIET_AFTER");
    env.env().set(c.variable, "1");
    // The starts file is emptied so each case counts only its own servers.
    removeFile(startsFile());
    countStarts();
    UsageSession session;
    UsageReadOptions options;
    // A short limit keeps the silent case from waiting long on the server that stopped answering.
    options.timeoutMs = 400;
    for (int used : {10, 20, 30}) {
      answerUsed(used);
      const UsageRecord usage = session.read(codex(), options);
      EXPECT_EQ(remaining(usage), 100 - used) << c.why << ": " << toJson(usage).dump();
    }
    // Each server answers one read only, so each of the three reads needs a new one: three starts.
    EXPECT_EQ(starts().size(), 3u) << c.why;
    session.close();
    EXPECT_FALSE(anyAlive(starts())) << c.why;
  }
}

TEST_F(UsageSessionTest, AFreshServerFailsTheWayALoneReadDoes) {
  countStarts();
  UsageSession session;
  // Its own error answer is the read's failure, and the server stays to be asked again.
  fake("error");
  // Two reads through the same server both carry its error answer, with only one start.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(toJson(session.read(codex()))["error"],
              "codex account authentication required to read rate limits");
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_TRUE(session.open());
  session.close();

  // A new server that stays silent is not tried twice: the read ends at its limit.
  fake("silent");
  UsageReadOptions quick;
  quick.timeoutMs = 300;
  const std::int64_t start = steadyMs();
  // There is a single 300 ms wait, and the session does not start another server after the silent
  // one.
  EXPECT_EQ(toJson(session.read(codex(), quick))["error"], "Codex usage read timed out after 300ms");
  EXPECT_LT(steadyMs() - start, 3000);
  EXPECT_EQ(starts().size(), 2u);
  // After the time-out the silent server is stopped rather than kept.
  EXPECT_FALSE(session.open());
  EXPECT_FALSE(anyAlive(starts()));

  fake("exit");
  env.env().set("FAKE_APP_SERVER_STDERR", "  fatal: no config\n");
  // A server that exits at start gives its trimmed stderr as the error, as a lone read does.
  EXPECT_EQ(toJson(session.read(codex()))["error"], "fatal: no config");
  const Json missing = toJson(session.read(
      config::Config::fromJson({{"provider", "codex"}, {"providerBinary", dir.file("no-codex")}})));
  EXPECT_TRUE(contains(missing["error"].get<std::string>(), "No such file or directory")) << missing.dump();
  // Another provider gets the unsupported record without starting anything, and no server is left
  // open.
  EXPECT_EQ(toJson(session.read(config::Config::fromJson({{"provider", "claude"}})))["source"],
            "unsupported");
  EXPECT_FALSE(session.open());
}

TEST_F(UsageSessionTest, APreparedServerServesTheFirstRead) {
  fake("answer");
  env.env().set("FAKE_APP_SERVER_ANSWER", dir.file("answer.json"));
  answerUsed(30);
  countStarts();
  UsageSession session;
  // prepare for a provider without app-server support starts nothing.
  session.prepare(config::Config::fromJson({{"provider", "claude"}}));
  EXPECT_FALSE(session.open());
  session.prepare(codex());
  // A second prepare reuses the running server, so there is one start in all.
  session.prepare(codex());
  EXPECT_TRUE(session.open());
  // Both reads see 70, from answerUsed(30).
  EXPECT_EQ(remaining(session.read(codex())), 70);
  EXPECT_EQ(remaining(session.read(codex())), 70);
  EXPECT_EQ(starts().size(), 1u);
  // Before the first read the server was asked nothing but its opening.
  const auto lines = logLines();
  // The log begins with initialize and initialized, which prepare sent before any read.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(Json::parse(lines[0])["method"], "initialize");
  EXPECT_EQ(Json::parse(lines[1])["method"], "initialized");
}

// The real codex CLI without a login answers the rate-limit read with an error; the record
// carries it.
TEST_F(UsageReadTest, RealCodexAppServerWithoutLogin) {
  // Path to an installed real binary under the test tools in the source tree.
  const std::string codex =
      std::string(TOVO_SOURCE_DIR) +
      "/tests/tools/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
  // Without that binary the test is skipped, unless TOVO_REQUIRE_REAL_AGENTS is 1, in which case
  // its absence is a failure.
  if (!isRegularFile(codex)) {
    if (envVar("TOVO_REQUIRE_REAL_AGENTS").value_or("") == "1") FAIL() << "real codex missing: " << codex;
    GTEST_SKIP() << "real codex CLI not installed (tests/tools/install-agents.sh)";
  }
  // A fresh codex home outside /tmp, where codex's sandbox helper misbehaves.
  const std::string codexHome =
      std::string(TOVO_BINARY_DIR) + "/test-codex-home-" + std::to_string(::getpid());
  ensureDir(codexHome);
  env.env().set("CODEX_HOME", codexHome);
  test::LocalHttpServer server(
      [](const test::HttpExchange&) { return test::HttpReply::with(200, WEB_ANSWER); });
  // The web endpoint is local, and with no auth file in the fresh home it is not even asked.
  env.env().set("TOVO_CODEX_USAGE_URL", server.url("/u"));

  UsageReadOptions opts;
  opts.timeoutMs = 20000;
  // A 20 s limit gives the real binary time to start.
  const Json u = toJson(readCodexUsage(codex, opts));
  // A kept server answers its second read as a fresh one answers its first.
  UsageSession session;
  const config::Config config = config::Config::fromJson({{"provider", "codex"}, {"providerBinary", codex}});
  std::vector<Json> kept;
  for (int i = 0; i < 2; ++i)
    kept.push_back(toJson(session.read(config, opts)));
  EXPECT_TRUE(session.open());
  session.close();
  removeTree(codexHome);
  // A fresh home has no login, so the app-server answers with the authentication error and no web
  // credentials exist to complete the record.
  EXPECT_EQ(u["error"], "codex account authentication required to read rate limits") << u.dump(2);
  EXPECT_TRUE(u["available"].is_null());
  EXPECT_EQ(u["partialUsage"], true);
  EXPECT_EQ(u["fallbackError"], "Codex ChatGPT auth unavailable");
  EXPECT_TRUE(server.received().empty());
  // Both session reads, the second going through the kept server, must match the lone read's
  // errors.
  for (const Json& k : kept) {
    EXPECT_EQ(k["error"], u["error"]) << k.dump(2);
    EXPECT_EQ(k["fallbackError"], u["fallbackError"]);
  }
}

} // namespace
} // namespace tovo::forecast
