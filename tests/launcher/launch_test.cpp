// Runs the built launcher as the desktop would, with HOME and the XDG folders in a temporary
// folder, stub programs for the browser opener and dialogs on PATH, and TOVO_LAUNCHER_PORT so
// parallel runs do not compete for 4783 (one test keeps the default port).
#include "launcher/install_roots.hpp"
#include "launcher/status_probe.hpp"
#include "launcher/zip_fixture.hpp"

#include "core/api_secret.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

namespace tovo::test {
namespace {

using EnvChanges = std::map<std::string, std::optional<std::string>>;

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Waits up to `seconds` for the condition.
bool eventually(const std::function<bool()>& condition, int seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// The install root of the embedded payload: named by its version and the start of its hash.
std::string rootName() {
  return "0.8.7-" + sha256Hex(readFile(TOVO_PAYLOAD_ARCHIVE).value_or("")).substr(0, 16);
}

// A socket on 127.0.0.1 that accepts connections and never answers: another program on a port.
class SilentListener {
public:
  explicit SilentListener(int port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    m_listening =
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(m_fd, 64) == 0;
  }
  ~SilentListener() { ::close(m_fd); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  bool listening() const { return m_listening; }

private:
  int m_fd;
  bool m_listening = false;
};

// Names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class LaunchTest : public ::testing::Test {
protected:
  LaunchTest()
      : m_port(freePort()), m_stubs(m_home.path() + "/stubs"), m_runtime(m_home.path() + "/runtime"),
        m_apps(m_home.path() + "/data/Tovo/App"), m_root(m_apps + "/" + rootName()),
        m_log(m_home.path() + "/state/Tovo/tovo.log"), m_portFile(m_home.path() + "/state/Tovo/tovo.port") {
    // Stubs record their arguments, NUL-separated, one call after another.
    for (const char* name : {"xdg-open", "zenity", "kdialog", "codex"})
      writeStub(m_stubs, name);
    writeStub(m_runtime, "node");
  }

  // A stub that records its call and ends with `status` (a failing dialog program, say).
  void writeStub(const std::string& dir, const std::string& name, int status = 0) {
    const std::string path = dir + "/" + name;
    ensureDir(dir);
    writeFileAtomic(path,
                    "#!/bin/sh\nprintf '%s\\0' \"$@\" >> '" + path + ".calls'\nexit " +
                        std::to_string(status) + "\n",
                    0755);
  }
  void removeStub(const std::string& name) { removeFile(m_stubs + "/" + name); }

  // The arguments of every call of a stub.
  std::vector<std::vector<std::string>> calls(const std::string& name, size_t argsPerCall,
                                              const std::string& dir = "") const {
    std::vector<std::vector<std::string>> out;
    const auto text = readFile((dir.empty() ? m_stubs : dir) + "/" + name + ".calls");
    if (!text) return out;
    std::vector<std::string> args = split(*text, std::string_view("\0", 1));
    args.pop_back(); // after the last NUL
    for (size_t i = 0; i + argsPerCall <= args.size(); i += argsPerCall)
      out.emplace_back(args.begin() + static_cast<long>(i),
                       args.begin() + static_cast<long>(i + argsPerCall));
    return out;
  }

  EnvChanges environment() const {
    return {{"HOME", m_home.path()},
            {"XDG_DATA_HOME", m_home.path() + "/data"},
            {"XDG_STATE_HOME", m_home.path() + "/state"},
            {"PATH", m_stubs + ":" + m_runtime + ":/usr/bin:/bin"},
            {"TOVO_LAUNCHER_PORT", std::to_string(m_port)},
            {"DISPLAY", ":77"},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"FERNWHISK_CODEX_BIN", std::nullopt},
            {"FERNWHISK_HOME", m_home.path() + "/.fernwhisk"},
            {"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"},
            {"STAND_IN_RECORD", m_home.path() + "/starts.jsonl"},
            {"STAND_IN_SERVE", std::nullopt}};
  }

  // Puts the stand-in UI server where the unpacked application would be: an install root with
  // its marker is used as it is.
  void installStandIn(const std::string& root) const {
    ensureDir(root + "/bin");
    std::filesystem::copy_file(UI_STAND_IN, root + "/bin/tovo-ai",
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod((root + "/bin/tovo-ai").c_str(), 0755);
  }

  CommandResult launch(const EnvChanges& env) const { return runProgram(TOVO_LAUNCHER_EXE, {}, "", env); }

  Child startLauncher(const EnvChanges& env) const {
    SpawnOptions options;
    options.argv = {TOVO_LAUNCHER_EXE};
    options.envChanges = env;
    options.stdinMode = StdinMode::Null;
    options.discardStderr = true;
    return Child::spawn(options);
  }

  std::vector<Json> starts() const {
    std::vector<Json> out;
    for (const auto& line : nonEmptyLines(readFile(m_home.path() + "/starts.jsonl").value_or("")))
      out.push_back(parseJsonOrThrow(line));
    return out;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::string secretPath() const { return m_home.path() + "/.fernwhisk/" + API_SECRET_FILE; }
  // The secret the servers of this home keep, once one has made it.
  std::optional<std::string> secret() const { return readApiSecret(secretPath()); }
  bool alive(int port) const { return launcher::tovoServerAlive(port, secret()); }
  // The address a launch opens for a server of this home: the page takes the secret from it.
  std::string page(int port) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/?key=" + secret().value_or("(no secret)");
  }

  TempDir m_home;
  int m_port;
  std::string m_stubs;
  std::string m_runtime;
  std::string m_apps;
  std::string m_root;
  std::string m_log;
  std::string m_portFile;
};

std::vector<std::string> pathEntries(const Json& start, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& entry : start["env"])
    if (startsWith(entry.get<std::string>(), key + "=")) out.push_back(entry.get<std::string>());
  return out;
}

TEST_F(LaunchTest, StartsTheApplicationWithItsArgumentsFolderEnvironmentAndLog) {
  const struct {
    const char* what;
    bool xdgFolders;
  } cases[] = {{"XDG folders set", true}, {"XDG folders unset", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvChanges env = environment();
    std::string root = m_root, log = m_log;
    if (!c.xdgFolders) {
      env["XDG_DATA_HOME"] = std::nullopt;
      env["XDG_STATE_HOME"] = std::nullopt;
      root = m_home.path() + "/.local/share/Tovo/App/" + rootName();
      log = m_home.path() + "/.local/state/Tovo/tovo.log";
    }
    env["FERNWHISK_CODEX_BIN"] = "/stale/codex";
    installStandIn(root);
    ensureDir(dirName(log));
    writeFileAtomic(log, "earlier line\n");
    removeFile(m_home.path() + "/starts.jsonl");

    const CommandResult result = launch(env);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto started = starts();
    ASSERT_EQ(started.size(), 1u);
    const Json& child = started[0];
    EXPECT_EQ(child["argv"], Json::array({root + "/bin/tovo-ai", "ui", "--port", std::to_string(m_port)}));
    EXPECT_EQ(child["cwd"], m_home.path());
    // Nothing the launcher holds (its lock, the log) reaches the server.
    EXPECT_EQ(child["fds"], Json::array());
    // The found agent beats the inherited entry; the rebuilt PATH starts with the agent's folder,
    // then the runtime's, then the usual folders, then what the launcher had.
    EXPECT_EQ(pathEntries(child, "FERNWHISK_CODEX_BIN"),
              std::vector<std::string>{"FERNWHISK_CODEX_BIN=" + m_stubs + "/codex"});
    EXPECT_EQ(child["env"].back(), "PATH=" + m_stubs + ":" + m_runtime +
                                       ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(pathEntries(child, "PATH").size(), 1u);

    const std::string logText = readFile(log).value_or("");
    EXPECT_TRUE(startsWith(logText, "earlier line\n")) << logText;
    EXPECT_TRUE(contains(logText, "stand-in ui: started with 3 arguments\n")) << logText;
    EXPECT_TRUE(contains(logText, "stand-in ui: a line on standard error\n")) << logText;
    EXPECT_EQ(modeOf(log) & 0777, 0644u);
    EXPECT_TRUE(calls("xdg-open", 1).empty());
  }
}

TEST_F(LaunchTest, StatusReplyDecidesBetweenOpeningTheBrowserAndStartingOnPortZero) {
  const struct {
    const char* what;
    int status;
    std::string body;
    bool ours;
  } cases[] = {
      {"another version", 200, R"({"version":"0.8.6","providers":{}})", false},
      {"this version without providers", 200, R"({"version":"0.8.7"})", false},
      {"this version with providers null", 200, R"({"version":"0.8.7","providers":null})", true},
      // Another account's server refuses this user's secret: this launch starts its own.
      {"this version refusing the secret", 401, R"({"error":"Unauthorized"})", false},
  };
  installStandIn(m_root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    removeFile(m_home.path() + "/starts.jsonl");
    removeFile(m_stubs + "/xdg-open.calls");
    LocalHttpServer server([&](const HttpExchange&) { return HttpReply::with(c.status, c.body); });
    m_port = server.port();

    EXPECT_EQ(launch(environment()).exitCode, 0);
    if (c.ours) {
      EXPECT_TRUE(starts().empty());
      EXPECT_TRUE(eventually([&] { return calls("xdg-open", 1).size() == 1; }));
      EXPECT_EQ(calls("xdg-open", 1), std::vector<std::vector<std::string>>{{url()}});
    } else {
      ASSERT_EQ(starts().size(), 1u);
      EXPECT_EQ(starts()[0]["argv"][3], "0");
      EXPECT_TRUE(calls("xdg-open", 1).empty());
    }
  }
}

TEST_F(LaunchTest, DefaultPortTakenByAnotherProgramStartsTheServerOnPortZero) {
  // Another program holds 4783: it accepts connections and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(launcher::DEFAULT_PORT);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port 4783 is in use on this machine";
  }
  installStandIn(m_root);
  EnvChanges env = environment();
  env["TOVO_LAUNCHER_PORT"] = std::nullopt;

  EXPECT_EQ(launch(env).exitCode, 0);
  ::close(fd);
  const auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["argv"], Json::array({m_root + "/bin/tovo-ai", "ui", "--port", "0"}));
}

// The probe carries the secret the user's file holds; a file other accounts may read or that
// is not the user's own is not trusted, its secret never sent, and the launch starts its own
// server rather than opening a page that would not let the user in.
TEST_F(LaunchTest, ProbeSendsTheSecretOfTheUsersFileOnlyWhenTheFileIsPrivate) {
  const std::string key(64, 'a');
  const struct {
    const char* what;
    mode_t mode;
    bool ours;
  } cases[] = {{"private file", 0600, true},
               {"file others may read", 0644, false},
               {"file others may write", 0602, false}};
  installStandIn(m_root);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    removeFile(m_home.path() + "/starts.jsonl");
    removeFile(m_stubs + "/xdg-open.calls");
    writeFileAtomic(secretPath(), key + "\n", c.mode);
    ::chmod(secretPath().c_str(), c.mode);
    LocalHttpServer server([&](const HttpExchange& request) {
      const auto sent = request.headers.find("x-tovo-key");
      if (sent == request.headers.end() || sent->second != key)
        return HttpReply::with(401, R"({"error":"Unauthorized"})");
      return HttpReply::with(200, R"({"version":"0.8.7","providers":{}})");
    });
    m_port = server.port();

    EXPECT_EQ(launch(environment()).exitCode, 0);
    if (c.ours) {
      EXPECT_TRUE(starts().empty());
      EXPECT_TRUE(eventually([&] { return calls("xdg-open", 1).size() == 1; }));
      EXPECT_EQ(calls("xdg-open", 1), std::vector<std::vector<std::string>>{{url() + "/?key=" + key}});
    } else {
      ASSERT_EQ(starts().size(), 1u);
      EXPECT_EQ(starts()[0]["argv"][3], "0");
      EXPECT_TRUE(calls("xdg-open", 1).empty());
    }
  }
}

TEST_F(LaunchTest, SecondLaunchWhileTheServerRunsOnlyOpensTheBrowser) {
  installStandIn(m_root);
  EnvChanges env = environment();
  env["STAND_IN_SERVE"] = "1";
  Child first = startLauncher(env);
  ASSERT_TRUE(eventually([&] { return alive(m_port); })) << readFile(m_log).value_or("");

  EXPECT_EQ(launch(env).exitCode, 0);
  EXPECT_TRUE(eventually([&] { return !calls("xdg-open", 1).empty(); }));
  EXPECT_EQ(calls("xdg-open", 1), std::vector<std::vector<std::string>>{{page(m_port)}});
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(contains(readFile(m_log).value_or(""), "stand-in ui: serving\n"));
  EXPECT_EQ(readFile(m_portFile), std::to_string(m_port) + "\n");

  // Quitting the launcher stops the server it started and forgets its port.
  const int serverPid = starts()[0]["pid"].get<int>();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_TRUE(eventually([&] { return !alive(m_port); }));
  EXPECT_FALSE(processAlive(serverPid));
  EXPECT_FALSE(fileExists(m_portFile));
}

// Another program holds the preferred port: the first launch starts a server on a free port
// and records it; later launches find that server there instead of starting one more.
TEST_F(LaunchTest, ServerOnAPortOfItsOwnIsFoundAgain) {
  const SilentListener other(m_port);
  ASSERT_TRUE(other.listening());
  installStandIn(m_root);
  EnvChanges env = environment();
  env["STAND_IN_SERVE"] = "1";
  env["STAND_IN_DECOYS"] = "1"; // lines before the start line that look like it
  Child first = startLauncher(env);
  ASSERT_TRUE(eventually([&] { return readFile(m_portFile).has_value(); })) << readFile(m_log).value_or("");
  const auto recorded = readFile(m_portFile).value_or("");
  const int serverPort = std::stoi(recorded);
  EXPECT_NE(serverPort, m_port);
  EXPECT_TRUE(alive(serverPort));
  const std::string serverUrl = "http://127.0.0.1:" + std::to_string(serverPort);
  // The start line reaches the log without the secret.
  ASSERT_TRUE(secret());
  EXPECT_TRUE(contains(readFile(m_log).value_or(""), "Tovo UI · " + serverUrl + "\n"));
  EXPECT_FALSE(contains(readFile(m_log).value_or(""), *secret()));

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(launch(env).exitCode, 0);
  const auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["argv"][3], "0");
  EXPECT_TRUE(eventually([&] { return calls("xdg-open", 1).size() == 3; }));
  EXPECT_EQ(calls("xdg-open", 1), std::vector<std::vector<std::string>>(3, {page(serverPort)}));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(fileExists(m_portFile));
}

// The server's output reaches the log line by line with each line held to a bound: a line
// without end in sight costs only its tail.
TEST_F(LaunchTest, OverlongServerLineReachesTheLogCut) {
  installStandIn(m_root);
  EnvChanges env = environment();
  env["STAND_IN_LONG_LINE"] = "1";
  EXPECT_EQ(launch(env).exitCode, 0);
  const std::string log = readFile(m_log).value_or("");
  EXPECT_TRUE(contains(log, "\nstand-in ui: started with 3 arguments\n")) << log.size();
  EXPECT_TRUE(startsWith(log, std::string(1000, 'x')));
  EXPECT_LT(log.size(), size_t{2} << 20);
}

// A recorded port that no server of this version answers on any more is forgotten.
TEST_F(LaunchTest, RecordedPortOfAGoneServerIsForgotten) {
  installStandIn(m_root);
  const int gone = freePort();
  writeFileAtomic(m_portFile, std::to_string(gone) + "\n");
  EXPECT_EQ(launch(environment()).exitCode, 0);
  const auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["argv"][3], std::to_string(m_port));
  EXPECT_FALSE(fileExists(m_portFile));
  EXPECT_TRUE(calls("xdg-open", 1).empty());
}

// A first unpack that fails part way (a damaged entry after the marker, a full disk) shows the
// dialog and leaves no root; the next launch of an intact launcher unpacks and serves.
TEST_F(LaunchTest, FailedFirstUnpackIsRepairedByTheNextLaunch) {
  // The same launcher with the bytes of one entry after the marker damaged.
  std::string damaged = readFile(TOVO_LAUNCHER_EXE).value_or("");
  ASSERT_TRUE(corruptEntry(damaged, "ui/app.js"));
  const std::string corrupt = m_home.path() + "/tovo-corrupt";
  writeFileAtomic(corrupt, damaged, 0755);

  const std::string unpackFailed = "Tovo couldn't unpack its bundled application files.\n\n";
  const struct {
    const char* what;
    std::vector<std::string> argv;
    std::string reasonStart;
  } cases[] = {
      {"damaged entry", {corrupt}, "read ui/app.js: "},
      // The file-size limit stands in for a full disk: writes past it fail.
      {"full disk",
       {"/bin/sh", "-c", "ulimit -f 256; trap '' XFSZ; exec \"$0\"", TOVO_LAUNCHER_EXE},
       "write "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    removeTree(m_apps);
    removeFile(m_stubs + "/zenity.calls");
    for (int attempt = 0; attempt < 2; ++attempt) {
      const CommandResult r =
          runProgram(c.argv.front(), {c.argv.begin() + 1, c.argv.end()}, "", environment());
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    const auto dialogs = calls("zenity", 4);
    ASSERT_EQ(dialogs.size(), 2u);
    for (const auto& dialog : dialogs)
      EXPECT_TRUE(startsWith(dialog[3], "--text=" + unpackFailed + c.reasonStart)) << dialog[3];
    EXPECT_EQ(namesIn(m_apps), std::vector<std::string>{launcher::LAUNCH_LOCK_FILE});
    EXPECT_TRUE(starts().empty());
  }

  Child intact = startLauncher(environment());
  const bool serving = eventually([&] { return intact.tryWait() || alive(m_port); }, 60) && !intact.exited();
  ASSERT_TRUE(serving) << readFile(m_log).value_or("");
  EXPECT_TRUE(isRegularFile(m_root + "/ui/index.html"));
  EXPECT_EQ(readFile(m_root + "/ui/app.js"), readFile(std::string(TOVO_SOURCE_DIR) + "/ui/app.js"));
  intact.signal(SIGTERM);
  EXPECT_EQ(intact.wait(), 0);
}

// A double click on a fresh install: both launches start at the same instant. One unpacks and
// starts the server; the other waits, then finds that server and opens the page.
TEST_F(LaunchTest, TwoLaunchesAtOnceStartOneServer) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    removeTree(m_home.path() + "/data");
    removeTree(m_home.path() + "/state");
    removeFile(m_stubs + "/xdg-open.calls");
    Child a = startLauncher(environment());
    Child b = startLauncher(environment());
    // The one that only opens the page ends; the other stays with its server.
    ASSERT_TRUE(eventually([&] { return a.tryWait() || b.tryWait(); }, 60)) << readFile(m_log).value_or("");
    Child& winner = a.exited() ? b : a;
    Child& loser = a.exited() ? a : b;
    EXPECT_EQ(loser.wait(), 0);
    EXPECT_TRUE(alive(m_port)) << readFile(m_log).value_or("");
    EXPECT_FALSE(winner.exited());

    EXPECT_TRUE(calls("zenity", 1).empty()) << readFile(m_stubs + "/zenity.calls").value_or("");
    const std::string log = readFile(m_log).value_or("");
    EXPECT_EQ(split(log, "Tovo UI · ").size(), 2u) << log;
    EXPECT_TRUE(eventually([&] { return !calls("xdg-open", 1).empty(); }));
    for (const auto& call : calls("xdg-open", 1))
      EXPECT_EQ(call, std::vector<std::string>{page(m_port)});
    EXPECT_EQ(namesIn(m_apps), (std::vector<std::string>{launcher::LAUNCH_LOCK_FILE, rootName()}));

    winner.signal(SIGTERM);
    EXPECT_EQ(winner.wait(), 0);
    ASSERT_TRUE(eventually([&] { return !launcher::portInUse(m_port); }));
  }
}

// A new build of an unchanged version is unpacked into a root of its own and run from there;
// roots of older builds go once no server runs from them.
TEST_F(LaunchTest, NewBuildOfTheSameVersionIsUnpackedAndOlderBuildsGo) {
  const std::string older = m_apps + "/0.8.7-0123456789abcdef";
  const std::string legacy = m_apps + "/0.8.7";
  installStandIn(older);
  installStandIn(legacy);

  // While a server of the older build runs, its root stays; the launch finds that server.
  EnvChanges env = environment();
  env["STAND_IN_SERVE"] = "1";
  SpawnOptions olderServer = commandLine({older + "/bin/tovo-ai", "ui", "--port", std::to_string(m_port)});
  olderServer.envChanges = env;
  olderServer.stdinMode = StdinMode::Null;
  Child running = Child::spawn(olderServer);
  ASSERT_TRUE(eventually([&] { return alive(m_port); }));
  EXPECT_EQ(launch(environment()).exitCode, 0);
  std::vector<std::string> kept = {launcher::LAUNCH_LOCK_FILE, "0.8.7-0123456789abcdef", rootName()};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(namesIn(m_apps), kept);
  EXPECT_TRUE(eventually([&] { return calls("xdg-open", 1).size() == 1; }));
  running.terminate(1000);

  Child current = startLauncher(environment());
  const bool serving =
      eventually([&] { return current.tryWait() || alive(m_port); }, 60) && !current.exited();
  ASSERT_TRUE(serving) << readFile(m_log).value_or("");
  EXPECT_EQ(namesIn(m_apps), (std::vector<std::string>{launcher::LAUNCH_LOCK_FILE, rootName()}));
  EXPECT_TRUE(launcher::rootInUse(m_root));
  EXPECT_EQ(starts().size(), 1u); // only the older build's server, started above
  current.signal(SIGTERM);
  EXPECT_EQ(current.wait(), 0);
}

// A display that is named but cannot be reached: the dialog program fails, and the message
// goes on to a notification, then to standard error.
TEST_F(LaunchTest, MessageReachesTheUserWhenTheDialogProgramFails) {
  const std::string blocker = m_home.write("not-a-folder", "x");
  const std::string message = "Tovo couldn't unpack its bundled application files.\n\nremove " + blocker +
                              "/Tovo/App/" + rootName() + ": Not a directory";
  const bool haveXmessage = isRegularFile("/usr/bin/xmessage");
  const struct {
    const char* what;
    int zenity;   // exit status of the zenity stub; -1: no zenity
    int notifier; // exit status of the notify-send stub
    bool notified;
  } cases[] = {
      {"dialog fails, notification shows", 1, 0, true},
      {"dialog and notification fail", 1, 1, false},
      {"xmessage without a display server", -1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.zenity < 0 && !haveXmessage) continue;
    for (const char* name : {"zenity", "notify-send"})
      removeFile(m_stubs + "/" + name + ".calls");
    removeStub("zenity");
    removeStub("kdialog");
    if (c.zenity >= 0) writeStub(m_stubs, "zenity", c.zenity);
    writeStub(m_stubs, "notify-send", c.notifier);
    EnvChanges env = environment();
    env["XDG_DATA_HOME"] = blocker;
    env["DISPLAY"] = ":77"; // no server behind it

    const CommandResult result = launch(env);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(calls("zenity", 4).size(), c.zenity >= 0 ? 1u : 0u);
    EXPECT_EQ(calls("notify-send", 4), (std::vector<std::vector<std::string>>{
                                           {"--app-name=Tovo", "--urgency=critical", "Tovo", message}}));
    EXPECT_EQ(result.err, c.notified ? "" : message + "\n");
  }
}

TEST_F(LaunchTest, ProblemsEndInADialog) {
  const std::string blocker = m_home.write("not-a-folder", "x");
  const std::string startError = "Tovo couldn't start its local UI.\n\ncould not start " + m_root +
                                 "/bin/tovo-ai: Permission denied\n\nLog: " + m_log;
  const struct {
    const char* what;
    bool blockData;   // the data folder is a file: nothing can be unpacked
    bool display;     // without one the message goes to standard error
    const char* tool; // the dialog program left on PATH
    std::string message;
  } cases[] = {
      {"unpacking fails", true, true, "zenity",
       "Tovo couldn't unpack its bundled application files.\n\nremove " + blocker + "/Tovo/App/" +
           rootName() + ": Not a directory"},
      {"server cannot start", false, true, "kdialog", startError},
      {"no display", false, false, "", startError},
  };
  // An application file that cannot be executed.
  installStandIn(m_root);
  ::chmod((m_root + "/bin/tovo-ai").c_str(), 0644);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    removeFile(m_stubs + "/zenity.calls");
    removeFile(m_stubs + "/kdialog.calls");
    writeStub(m_stubs, "zenity");
    if (std::string(c.tool) != "zenity") removeStub("zenity");
    EnvChanges env = environment();
    if (c.blockData) env["XDG_DATA_HOME"] = blocker;
    if (!c.display) env["DISPLAY"] = std::nullopt;

    const CommandResult result = launch(env);
    EXPECT_EQ(result.exitCode, 0);
    if (std::string(c.tool) == "zenity") {
      EXPECT_EQ(calls("zenity", 4),
                (std::vector<std::vector<std::string>>{
                    {"--warning", "--no-markup", "--title=Tovo", "--text=" + c.message}}));
    } else if (std::string(c.tool) == "kdialog") {
      EXPECT_EQ(calls("kdialog", 4),
                (std::vector<std::vector<std::string>>{{"--title", "Tovo", "--sorry", c.message}}));
    } else {
      EXPECT_TRUE(calls("kdialog", 1).empty());
      EXPECT_EQ(result.err, c.message + "\n");
    }
  }
}

// Entries of the embedded payload: files only, with clean relative names.
std::vector<std::pair<std::string, zip_uint64_t>> payloadEntries() {
  std::vector<std::pair<std::string, zip_uint64_t>> out;
  int error = 0;
  zip_t* archive = zip_open(TOVO_PAYLOAD_ARCHIVE, ZIP_RDONLY, &error);
  if (!archive) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) == 0)
      out.emplace_back(st.name, st.size);
  }
  zip_close(archive);
  return out;
}

TEST_F(LaunchTest, EmbeddedPayloadHoldsTheInstalledApplication) {
  const auto entries = payloadEntries();
  std::set<std::string> names;
  for (const auto& [name, size] : entries) {
    EXPECT_FALSE(name.empty() || name.front() == '/' || name.back() == '/' || contains(name, "..") ||
                 startsWith(name, "./"))
        << name;
    names.insert(name);
  }
  for (const char* expected : {"bin/tovo-ai", "catalog/models.json", "schemas/scout.schema.json",
                               "schemas/stage.schema.json", "README.md", "PRIVACY.txt"})
    EXPECT_TRUE(names.count(expected)) << expected;
  EXPECT_FALSE(names.count("bin/tovo")); // never the launcher itself
}

// The launcher with the real application: first launch unpacks it and starts `tovo-ai ui`; a
// second launch finds that server and only opens the browser.
TEST_F(LaunchTest, FirstLaunchUnpacksAndStartsTheRealUiServer) {
  ensureDir(m_root);
  writeFileAtomic(m_root + "/stale.txt", "from an interrupted unpack");
  Child first = startLauncher(environment());
  const bool serving = eventually([&] { return first.tryWait() || alive(m_port); }, 60) && !first.exited();

  // Every file of the payload is there, with the fixed modes.
  EXPECT_FALSE(fileExists(m_root + "/stale.txt"));
  for (const auto& [name, size] : payloadEntries()) {
    const std::string path = m_root + "/" + name;
    EXPECT_EQ(std::filesystem::file_size(path), size) << name;
    EXPECT_EQ(modeOf(path), name == "bin/tovo-ai" ? 0755u : 0644u) << name;
  }
  EXPECT_EQ(modeOf(m_root + "/bin"), 0755u);

  ASSERT_TRUE(serving) << "the UI server never answered; log:\n" << readFile(m_log).value_or("");
  // The second launch gets a browser opener of its own, apart from the one the server may use.
  const std::string secondStubs = m_home.path() + "/second";
  writeStub(secondStubs, "xdg-open");
  EnvChanges second = environment();
  second["PATH"] = secondStubs + ":" + *second["PATH"];
  EXPECT_EQ(launch(second).exitCode, 0);
  EXPECT_TRUE(eventually([&] { return !calls("xdg-open", 1, secondStubs).empty(); }));
  EXPECT_EQ(calls("xdg-open", 1, secondStubs), std::vector<std::vector<std::string>>{{page(m_port)}});
  EXPECT_TRUE(alive(m_port));

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_TRUE(eventually([&] { return !launcher::portInUse(m_port); }));
  EXPECT_FALSE(readFile(m_log).value_or("").empty());
}

// A staged install (as a package build does it, into DESTDIR) under a prefix with a blank: the
// launcher lands beside the application and its menu entry names the final path, quoted.
TEST(LauncherInstall, PutsTheLauncherBesideTheApplicationWithAMenuEntry) {
  TempDir stage;
  const std::string prefix = "/opt/tovo ai";
  const auto r =
      runProgram("/bin/sh", {"-c", "exec cmake --install \"$0\" --prefix \"$1\"", TOVO_BINARY_DIR, prefix},
                 "", {{"DESTDIR", stage.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string bin = stage.path() + prefix + "/bin";
  EXPECT_EQ(readFile(bin + "/tovo"), readFile(TOVO_LAUNCHER_EXE));
  EXPECT_EQ(modeOf(bin + "/tovo"), 0755u);
  EXPECT_EQ(modeOf(bin + "/tovo-ai"), 0755u);
  EXPECT_EQ(std::filesystem::read_symlink(bin + "/fernwhisk"), "tovo-ai");

  const auto entry = readFile(stage.path() + prefix + "/share/applications/tovo.desktop");
  ASSERT_TRUE(entry);
  const auto lines = splitLines(*entry);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "[Desktop Entry]");
  std::vector<std::string> execs;
  for (const auto& line : lines)
    if (startsWith(line, "Exec=")) execs.push_back(line);
  EXPECT_EQ(execs, std::vector<std::string>{"Exec=\"" + prefix + "/bin/tovo\""});
  // The entry names its icon by the installed path, where the icon theme keeps scalable icons.
  const std::string iconPath = prefix + "/share/icons/hicolor/scalable/apps/tovo.svg";
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "Icon=" + iconPath) != lines.end()) << *entry;
  const auto icon = readFile(stage.path() + iconPath);
  ASSERT_TRUE(icon);
  EXPECT_TRUE(startsWith(*icon, "<svg xmlns=\"http://www.w3.org/2000/svg\"")) << *icon;
}

} // namespace
} // namespace tovo::test
