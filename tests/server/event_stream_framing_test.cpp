// The bytes of an event stream on the wire: its head, its chunks and its end, for an HTTP/1.1
// client (chunked) and an HTTP/1.0 one (the frames as they are, the end being the close).

#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

namespace tovo::test {
namespace {

// Everything the server sends until it closes the connection, or nullopt if it does not in time.
std::optional<std::string> readToClose(int fd, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string received;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return received;
    received.append(chunk, static_cast<size_t>(n));
  }
}

// Decodes a chunked body strictly: each size in lower-case hex without leading zeros, each chunk
// followed by CRLF, and the zero-size last chunk as the final bytes. Nullopt on any deviation.
std::optional<std::string> dechunk(const std::string& body) {
  std::string decoded;
  size_t pos = 0;
  while (true) {
    const size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos || eol == pos) return std::nullopt;
    const std::string size = body.substr(pos, eol - pos);
    if (size.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    if (size.size() > 1 && size[0] == '0') return std::nullopt;
    const size_t n = std::stoul(size, nullptr, 16);
    if (n == 0) return body.substr(eol) == "\r\n\r\n" ? std::optional(decoded) : std::nullopt;
    if (body.size() < eol + 2 + n + 2 || body.compare(eol + 2 + n, 2, "\r\n") != 0) return std::nullopt;
    decoded += body.substr(eol + 2, n);
    pos = eol + 2 + n + 2;
  }
}

class EventStreamFraming : public UiServerTest {};

TEST_F(EventStreamFraming, ChunkedForHttp11AndPlainUntilTheCloseForHttp10) {
  // A paused job's stream replays what it has and ends by itself.
  writeState("job-paused", "paused", "2026-01-01T00:00:00.000Z",
             Json{{"pause", {{"reason", "usage_limit"}, {"message", "short"}}}});
  const Json offered = get("/api/project/resumable?cwd=" + project.path()).json();
  ASSERT_TRUE(offered["run"].is_object()) << dumpLine(offered);
  const std::string target = "/api/run/" + offered["run"]["uiRunId"].get<std::string>() + "/events";

  struct Case {
    const char* version;
    bool chunked;
  };
  for (const Case& c : {Case{"1.1", true}, Case{"1.0", false}}) {
    SCOPED_TRACE(c.version);
    std::string request = requestText(port(), "GET", target, "", {});
    request.replace(request.find("HTTP/1.1"), 8, std::string("HTTP/") + c.version);
    const int fd = connectTo(port());
    sendAll(fd, request);
    const auto received = readToClose(fd, 20000);
    ::close(fd);
    ASSERT_TRUE(received.has_value()) << "the stream did not end";

    const size_t headEnd = received->find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string expectedHead = std::string("HTTP/") + c.version +
                               " 200 OK\r\n"
                               "content-type: text/event-stream\r\n"
                               "cache-control: no-cache, no-transform\r\n"
                               "connection: close\r\n"
                               "x-accel-buffering: no\r\n"
                               "Content-Security-Policy: default-src 'self'; img-src 'self' data:; "
                               "frame-ancestors 'none'\r\n"
                               "X-Frame-Options: DENY\r\n"
                               "X-Content-Type-Options: nosniff\r\n"
                               "Referrer-Policy: no-referrer";
    if (c.chunked) expectedHead += "\r\ntransfer-encoding: chunked";
    EXPECT_EQ(received->substr(0, headEnd), expectedHead);

    const std::string body = received->substr(headEnd + 4);
    const auto text = c.chunked ? dechunk(body) : std::optional(body);
    ASSERT_TRUE(text.has_value()) << body;
    // Whole frames only, each ending in a blank line: the job's lines, its snapshot, then its state.
    std::vector<std::string> kinds;
    for (const auto& frame : split(*text, "\n\n")) {
      if (frame.empty()) continue;
      const size_t data = frame.find("data: ");
      ASSERT_NE(data, std::string::npos) << frame;
      kinds.push_back(Json::parse(frame.substr(data + 6))["kind"]);
    }
    EXPECT_TRUE(endsWith(*text, "\n\n"));
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(kinds.end() - 2, kinds.end()),
              (std::vector<std::string>{"snapshot", "state"}));
  }
}

} // namespace
} // namespace tovo::test
