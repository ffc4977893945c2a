// The server's own protection against clients that hold connections: time-outs for a request's
// head and body and for an idle connection, a connection cap, and the descriptor limit.

#include "core/files.hpp"
#include "core/text.hpp"
#include "records/execution_lock.hpp"
#include "server/http_server.hpp"
#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace tovo::test {
namespace {

// A raw connection the test drives byte by byte.
class RawClient {
public:
  explicit RawClient(int port) : m_fd(connectTo(port)) {}
  ~RawClient() {
    if (m_fd >= 0) ::close(m_fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void send(const std::string& data) { sendAll(m_fd, data); }
  // Everything the server sends until it closes the connection; nullopt when it is still open
  // after `waitMs`.
  std::optional<std::string> untilClosed(int waitMs = 20000) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
      if (n > 0) {
        received.append(chunk, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return received; // closed, or reset
    }
  }
  // Whether the server has sent anything (or closed) by now.
  bool hasInput() const {
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  void close() {
    ::close(m_fd);
    m_fd = -1;
  }

private:
  int m_fd;
};

class ConnectionLimits : public UiServerTest {
protected:
  void SetUp() override {}
  void startWith(const Json& settings) {
    writeFileAtomic(env.userDir() + "/settings.json", dumpFile(settings));
    start();
  }
  // The first head lines of a raw request: this server's host, and the user's secret the API wants.
  std::string host() const {
    return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\nX-Tovo-Key: " + server->secret() + "\r\n";
  }
};

TEST_F(ConnectionLimits, SlowOrSilentClientsAreClosedAfterTheirTimeWhileOthersAreServed) {
  startWith({{"uiHeadTimeoutMs", 800}, {"uiBodyTimeoutMs", 800}, {"uiIdleTimeoutMs", 800}});
  struct Case {
    const char* name;
    std::string sent;
    bool answered; // a complete request was answered before the idle close
  };
  const std::vector<Case> cases = {
      {"a connection that never sends", "", false},
      {"half a head", "GET /api/status HTTP/1.1\r\n" + host(), false},
      {"a head and part of its body",
       "POST /api/settings HTTP/1.1\r\n" + host() +
           "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"pause",
       false},
      {"a kept-alive connection after its answer", "GET /api/status HTTP/1.1\r\n" + host() + "\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient slow(port());
    slow.send(c.sent);
    // Served while the slow connection is held.
    EXPECT_EQ(get("/api/status").status, 200);
    const auto received = slow.untilClosed();
    ASSERT_TRUE(received.has_value()) << "the connection was never closed";
    if (c.answered) {
      const auto answer = parseResponse(*received, true);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->json()["version"], "0.8.7");
    } else {
      EXPECT_EQ(*received, "");
    }
  }
  EXPECT_TRUE(server->running());
}

TEST_F(ConnectionLimits, AnEventStreamOutlivesTheIdleTime) {
  startWith({{"uiIdleTimeoutMs", 300}, {"uiHeadTimeoutMs", 300}});
  // A job another process executes: its stream stays open with heartbeats.
  writeState("job-elsewhere", "running", "2026-01-01T00:00:00.000Z");
  const std::string lock = records::acquireRunExecutionLock(project.path(), "job-elsewhere");
  const Json offered = get("/api/project/resumable?cwd=" + project.path()).json();
  const std::string uiRunId = offered["run"]["uiRunId"];
  EventStream stream(port(), "/api/run/" + uiRunId + "/events");
  std::optional<SseFrame> heartbeat;
  while (auto frame = stream.next(20000, true))
    if (frame->data["kind"] == "heartbeat") {
      heartbeat = frame;
      break;
    }
  EXPECT_TRUE(heartbeat.has_value()) << "the stream ended before its first heartbeat";
  EXPECT_FALSE(stream.ended());
  records::releaseRunExecutionLock(lock);
}

TEST_F(ConnectionLimits, ConnectionsPastTheCapAreRefusedUntilOneCloses) {
  startWith({{"uiMaxConnections", 3}});
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(std::make_unique<RawClient>(port()));

  for (const bool withRequest : {false, true}) {
    SCOPED_TRACE(withRequest ? "a request sent" : "nothing sent");
    RawClient extra(port());
    if (withRequest) extra.send("GET /api/status HTTP/1.1\r\n" + host() + "\r\n");
    const auto received = extra.untilClosed();
    ASSERT_TRUE(received.has_value());
    const auto answer = parseResponse(*received, true);
    ASSERT_TRUE(answer.has_value()) << *received;
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, server::TOO_MANY_CONNECTIONS_TEXT);
    EXPECT_EQ(answer->header("connection"), "close");
  }

  held.back()->close();
  EXPECT_TRUE(eventually([&] { return get("/api/status").status == 200; }));
}

TEST_F(ConnectionLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  if (mine.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to lower the soft one";
  // The server inherits a low soft limit from this process.
  rlimit lowered = mine;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  startWith(Json::object());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);

  std::string soft, hard;
  for (const auto& line :
       split(readFile("/proc/" + std::to_string(server->pid()) + "/limits").value_or(""), "\n"))
    if (startsWith(line, "Max open files")) {
      const auto words = split(trim(line.substr(14)), " ");
      std::vector<std::string> values;
      for (const auto& w : words)
        if (!w.empty()) values.push_back(w);
      soft = values.at(0);
      hard = values.at(1);
    }
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
}

// Usage reads answered by the fake app-server, held back until the test lets them go.
class SlowWork : public UiServerTest {
protected:
  TempDir usage;
  void SetUp() override {
    writeFileAtomic(usage.file("answer.json"),
                    R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":20,
        "windowDurationMins":300}}},"ordinaryUsageAllowed":true})");
    start({{"FERNWHISK_CODEX_BIN", std::string(TOVO_FAKES_DIR) + "/fake_app_server"},
           {"FAKE_APP_SERVER_ANSWER", usage.file("answer.json")},
           {"FAKE_APP_SERVER_HOLD", usage.file("release")},
           {"FAKE_APP_SERVER_LOG", usage.file("requests.log")}});
  }
  size_t usageReads() const {
    size_t n = 0;
    for (const auto& line : nonEmptyLines(readFile(usage.file("requests.log")).value_or("")))
      n += line.find("account/rateLimits/read") != std::string::npos;
    return n;
  }
};

TEST_F(SlowWork, StatusAndTheCheapRoutesAnswerWhileTwelveUsageReadsWait) {
  std::vector<std::unique_ptr<RawClient>> reads;
  for (int i = 0; i < 12; ++i) {
    reads.push_back(std::make_unique<RawClient>(port()));
    reads.back()->send(requestText(port(), "GET", "/api/usage", "", {}));
  }
  ASSERT_TRUE(eventually([&] { return usageReads() >= 1; }));

  for (const char* target : {"/api/status", "/api/models", "/api/history?cwd=", "/api/settings"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(get(target).status, 200);
  }
  // Every usage read is still waiting: the answers above did not wait for any of them.
  for (const auto& read : reads)
    EXPECT_FALSE(read->hasInput());

  writeFileAtomic(usage.file("release"), "");
  for (const auto& read : reads) {
    const auto received = read->untilClosed();
    ASSERT_TRUE(received.has_value());
    const auto answer = parseResponse(*received, true);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);
  }
}

} // namespace
} // namespace tovo::test
