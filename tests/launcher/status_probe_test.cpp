/*
 * Tests `tovoServerAlive`, which sends one GET /api/status and accepts only a 200 reply whose JSON
 * object has this version as a string and a "providers" key. `LocalHttpServer` serves well-formed
 * replies. `RawReplyServer` sends fixed bytes, so the probe's handling of chunked, unframed and
 * broken bodies can be checked. The file also checks `portInUse` and how `preferredPort` reads its
 * environment override.
 */
#include "launcher/status_probe.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace tovo::test {
namespace {

using launcher::tovoServerAlive;

// Answers every connection with the same raw bytes, then closes it: for replies the ordinary
// test server does not produce (chunked bodies, no length, broken framing).
class RawReplyServer {
public:
  // Port 0 lets the kernel pick a free loopback port; `getsockname` then reads back the chosen
  // one.
  explicit RawReplyServer(std::string reply) : m_reply(std::move(reply)) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(m_fd, 8) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("raw test server could not listen");
    m_port = ntohs(addr.sin_port);
    // The thread starts only after the socket listens and `m_port` is set.
    m_thread = std::thread([this] { serve(); });
  }
  // `serve` polls with a 20 ms timeout, so it sees `m_stop` within about that long and `join`
  // returns.
  ~RawReplyServer() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  int port() const { return m_port; }

private:
  // Each connection is read only up to the end of its headers. The same reply is then sent
  // whatever was asked, and the connection is closed. `MSG_NOSIGNAL` keeps a client that already
  // hung up from raising SIGPIPE.
  void serve() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ::send(client, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
      ::close(client);
    }
  }
  std::string m_reply;
  int m_fd = -1;
  int m_port = 0;
  // Written by the test thread and read by the serving thread.
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// A "providers" key set to null still counts, but a missing key does not: the key's presence is
// what the probe checks.
TEST(StatusProbe, RecognisesOnlyAServerOfThisVersionWithProviders) {
  const struct {
    const char* what;
    HttpReply reply;
    bool alive;
  } cases[] = {
      {"this version", HttpReply::with(200, R"({"version":"0.8.7","providers":{"codex":{}}})"), true},
      {"providers null", HttpReply::with(200, R"({"version":"0.8.7","providers":null})"), true},
      {"providers missing", HttpReply::with(200, R"({"version":"0.8.7"})"), false},
      {"another version", HttpReply::with(200, R"({"version":"0.8.6","providers":{}})"), false},
      {"version not a string", HttpReply::with(200, R"({"version":87,"providers":{}})"), false},
      {"status 500", HttpReply::with(500, R"({"version":"0.8.7","providers":{}})"), false},
      {"not an object", HttpReply::with(200, R"(["0.8.7"])"), false},
      {"not JSON", HttpReply::with(200, "<html>busy</html>"), false},
      // The body is read up to 1 MiB only, so a longer one never parses.
      {"over the body limit",
       HttpReply::with(200,
                       R"({"version":"0.8.7","providers":{},"pad":")" + std::string(1048576, 'x') + "\"}"),
       false},
  };
  for (const auto& c : cases) {
    LocalHttpServer server([&](const HttpExchange&) { return c.reply; });
    // `std::nullopt` is passed for the second parameter in every case here.
    EXPECT_EQ(tovoServerAlive(server.port(), std::nullopt), c.alive) << c.what;
    const auto requests = server.received();
    // Exactly one request per probe: the probe neither retries nor probes another path.
    ASSERT_EQ(requests.size(), 1u) << c.what;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/status");
  }
}

// The body in chunks of `size` bytes, each size line with an extension.
std::string inChunks(std::string_view body, size_t size) {
  std::string out;
  // Each piece is at most `size` bytes, and only the last one may be shorter. With size 13 the
  // size line reads "d;x=y\r\n".
  for (size_t at = 0; at < body.size(); at += size) {
    const std::string_view piece = body.substr(at, size);
    char sizeLine[32];
    std::snprintf(sizeLine, sizeof sizeLine, "%zx;x=y\r\n", piece.size());
    out += sizeLine;
    out += piece;
    out += "\r\n";
  }
  // The zero-size chunk and empty trailer end the body.
  return out + "0\r\n\r\n";
}

// In "chunked" the version string is split across a 0x10 (16-byte) chunk and a 0x14 (20-byte)
// chunk, so the pieces must be joined before parsing. "ended by the connection" has no length and
// is read until close. "cut short" promises 400 bytes and delivers fewer, and "zz" is not a hex
// size.
TEST(StatusProbe, ReadsEveryBodyFramingAndFailsOnBrokenOnes) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // Long enough to arrive in several reads, which then part size lines, data and line ends.
  const std::string padded =
      R"({"version":"0.8.7","providers":null,"pad":")" + std::string(300000, 'x') + "\"}";
  const struct {
    const char* what;
    std::string raw;
    bool alive;
  } cases[] = {
      {"chunked",
       head + "Transfer-Encoding: "
              "chunked\r\n\r\n10\r\n{\"version\":\"0.8.\r\n14\r\n7\",\"providers\":null}\r\n0\r\n\r\n",
       true},
      {"many small chunks", head + "Transfer-Encoding: chunked\r\n\r\n" + inChunks(padded, 13), true},
      {"ended by the connection", head + "\r\n{\"version\":\"0.8.7\",\"providers\":[]}", true},
      {"cut short", head + "Content-Length: 400\r\n\r\n{\"version\":\"0.8.7\",\"providers\":[]}", false},
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n", false},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false},
      {"nothing", "", false},
  };
  for (const auto& c : cases) {
    RawReplyServer server(c.raw);
    EXPECT_EQ(tovoServerAlive(server.port(), std::nullopt), c.alive) << c.what;
  }
}

// The server never answers. The probe has to time out and report false, while the port still shows
// as taken.
TEST(StatusProbe, GivesUpOnASilentServer) {
  HttpReply silent;
  silent.hang = true;
  LocalHttpServer server([&](const HttpExchange&) { return silent; });
  EXPECT_FALSE(tovoServerAlive(server.port(), std::nullopt));
  EXPECT_TRUE(launcher::portInUse(server.port()));
}

// The server is destroyed before the checks, so nothing listens on its port any more.
TEST(PortProbe, FreePortIsNotInUse) {
  int port = 0;
  {
    RawReplyServer closed("");
    port = closed.port();
  }
  EXPECT_FALSE(launcher::portInUse(port));
  EXPECT_FALSE(tovoServerAlive(port, std::nullopt));
}

// Empty, zero, out-of-range and non-numeric values all fall back to 4783.
TEST(PreferredPort, DefaultsTo4783UnlessOverridden) {
  EnvGuard env;
  const struct {
    std::optional<std::string> value;
    int port;
  } cases[] = {{std::nullopt, 4783}, {"", 4783},      {"5123", 5123},
               {"0", 4783},          {"70000", 4783}, {"12ab", 4783}};
  // Each case sets or clears the variable before reading it, so no value carries over from the
  // case before.
  for (const auto& c : cases) {
    if (c.value)
      env.set("TOVO_LAUNCHER_PORT", *c.value);
    else
      env.unset("TOVO_LAUNCHER_PORT");
    EXPECT_EQ(launcher::preferredPort(), c.port) << c.value.value_or("(unset)");
  }
}

} // namespace
} // namespace tovo::test
