#pragma once

// Runs the real `tovo-ai ui` command on a free port and talks HTTP to it over plain sockets.

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovo::test {

// An install root of its own: the built program (hard-linked), the shipped catalog and schemas,
// and a small ui/ folder, so static-file answers do not depend on the real page.
class InstallRoot {
public:
  InstallRoot() {
    ensureDir(m_dir.file("bin"));
    const std::string exe = m_dir.file("bin/tovo-ai");
    if (::link(TOVO_EXE, exe.c_str()) != 0) {
      runProgram("cp", {TOVO_EXE, exe});
    }
    for (const char* shipped : {"catalog", "schemas"})
      if (::symlink((std::string(TOVO_SOURCE_DIR) + "/" + shipped).c_str(), m_dir.file(shipped).c_str()) != 0)
        throw Error("cannot link shipped files");
    m_dir.write("ui/index.html", "<!doctype html><title>Tovo</title>");
    m_dir.write("ui/app.js", "console.log('tovo');");
    m_dir.write("ui/styles.css", "body{}");
    m_dir.write("ui/tovo-wordmark.svg", "<svg/>");
    m_dir.write("ui/data.bin", "raw");
    m_dir.write("secret.txt", "outside the ui folder");
  }
  std::string exe() const { return m_dir.file("bin/tovo-ai"); }
  std::string path() const { return m_dir.path(); }

private:
  TempDir m_dir;
};

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers; // lower-case names
  std::string body;
  Json json() const { return Json::parse(body); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

inline int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw Error("cannot connect to port " + std::to_string(port));
  }
  return fd;
}

inline void sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return; // the server may refuse before reading everything
    done += static_cast<size_t>(n);
  }
}

// Reads until `done` says the buffer is complete, the peer closes, or the time runs out.
template <class Done> bool readUntil(int fd, std::string& buffer, int timeoutMs, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done(buffer)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return done(buffer);
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// The secret each server started by a test printed, by port: every request to that port carries
// it, as the owner's page and programs do, unless the test sends its own secret header or cookie
// or asks for none with WITHOUT_SECRET.
inline std::map<int, std::string>& serverSecrets() {
  static std::map<int, std::string> secrets;
  return secrets;
}
// A header the server ignores that keeps the secret off a request.
inline const std::string WITHOUT_SECRET = "X-Test-Without-Secret: 1";

inline std::string requestText(int port, const std::string& method, const std::string& target,
                               const std::string& body, const std::vector<std::string>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false, hasType = false, hasSecret = false;
  for (const auto& h : headers) {
    const std::string lower = toLowerAscii(h);
    hasHost = hasHost || startsWith(lower, "host:");
    hasType = hasType || startsWith(lower, "content-type:");
    hasSecret =
        hasSecret || startsWith(lower, "x-tovo-key:") || startsWith(lower, "cookie:") || h == WITHOUT_SECRET;
    req += h + "\r\n";
  }
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (const auto secret = serverSecrets().find(port); !hasSecret && secret != serverSecrets().end())
    req += "X-Tovo-Key: " + secret->second + "\r\n";
  if (!body.empty() && !hasType) req += "Content-Type: application/json\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return req + "Connection: close\r\n\r\n" + body;
}

// Splits the head off and decodes a chunked body when the whole message is in.
inline std::optional<HttpResponse> parseResponse(const std::string& raw, bool atEnd) {
  const size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HttpResponse r;
  const auto lines = split(raw.substr(0, headEnd), "\r\n");
  r.status = std::stoi(lines[0].substr(9, 3));
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    r.headers[toLowerAscii(lines[i].substr(0, colon))] = trim(lines[i].substr(colon + 1));
  }
  std::string body = raw.substr(headEnd + 4);
  if (r.header("transfer-encoding") == "chunked") {
    std::string decoded;
    size_t pos = 0;
    while (true) {
      const size_t eol = body.find("\r\n", pos);
      if (eol == std::string::npos) return atEnd ? std::optional(r) : std::nullopt;
      const size_t size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      if (body.size() < eol + 2 + size) return atEnd ? std::optional(r) : std::nullopt;
      decoded += body.substr(eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    r.body = decoded;
  } else if (!r.header("content-length").empty()) {
    const size_t length = std::stoul(r.header("content-length"));
    if (body.size() < length) return atEnd ? std::optional(r) : std::nullopt;
    r.body = body.substr(0, length);
  } else {
    if (!atEnd) return std::nullopt;
    r.body = body;
  }
  return r;
}

inline HttpResponse http(int port, const std::string& method, const std::string& target,
                         const std::string& body = "", const std::vector<std::string>& headers = {},
                         int timeoutMs = 60000) {
  const int fd = connectTo(port);
  sendAll(fd, requestText(port, method, target, body, headers));
  std::string raw;
  readUntil(fd, raw, timeoutMs, [](const std::string& b) { return parseResponse(b, false).has_value(); });
  ::close(fd);
  auto parsed = parseResponse(raw, true);
  if (!parsed) throw Error("no HTTP answer for " + method + " " + target);
  return *parsed;
}

inline HttpResponse postJson(int port, const std::string& target, const Json& body) {
  return http(port, "POST", target, dumpLine(body));
}

struct SseFrame {
  std::optional<std::string> id;
  Json data;
};

// A real event-stream client: reads frames as they arrive over the chunked response.
class EventStream {
public:
  EventStream(int port, const std::string& target, const std::vector<std::string>& headers = {}) {
    m_fd = connectTo(port);
    sendAll(m_fd, requestText(port, "GET", target, "", headers));
    readUntil(m_fd, m_raw, 10000,
              [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
    const size_t headEnd = m_raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) throw Error("no event-stream head");
    m_head = m_raw.substr(0, headEnd);
    m_raw.erase(0, headEnd + 4);
  }
  ~EventStream() {
    if (m_fd >= 0) ::close(m_fd);
  }
  const std::string& head() const { return m_head; }

  // The next frame (heartbeats skipped unless asked for), or nullopt when the stream ended or
  // nothing came in time.
  std::optional<SseFrame> next(int timeoutMs = 20000, bool withHeartbeats = false) {
    while (true) {
      if (auto frame = takeFrame()) {
        if (!withHeartbeats && frame->data.value("kind", "") == "heartbeat") continue;
        return frame;
      }
      if (m_ended) return std::nullopt;
      const size_t before = m_raw.size();
      const bool open =
          readUntil(m_fd, m_raw, timeoutMs, [&](const std::string& b) { return b.size() > before; });
      if (m_raw.size() == before) {
        if (open) continue;
        m_ended = true; // closed or timed out
        return std::nullopt;
      }
    }
  }
  // Every frame until the stream ends (the server closes it).
  std::vector<SseFrame> rest(int timeoutMs = 20000) {
    std::vector<SseFrame> frames;
    while (auto f = next(timeoutMs))
      frames.push_back(*f);
    return frames;
  }
  bool ended() const { return m_ended; }
  void close() {
    ::close(m_fd);
    m_fd = -1;
  }

private:
  std::optional<SseFrame> takeFrame() {
    while (true) {
      // Move complete chunks from the raw bytes into the decoded text.
      const size_t eol = m_raw.find("\r\n");
      if (eol == std::string::npos) break;
      const size_t size = std::stoul(m_raw.substr(0, eol), nullptr, 16);
      if (size == 0) {
        m_ended = true;
        m_raw.clear();
        break;
      }
      if (m_raw.size() < eol + 2 + size + 2) break;
      m_text += m_raw.substr(eol + 2, size);
      m_raw.erase(0, eol + 2 + size + 2);
    }
    const size_t end = m_text.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    SseFrame frame;
    for (const auto& line : split(m_text.substr(0, end), "\n")) {
      if (startsWith(line, "id: ")) frame.id = line.substr(4);
      if (startsWith(line, "data: ")) frame.data = Json::parse(line.substr(6));
    }
    m_text.erase(0, end + 2);
    return frame;
  }

  int m_fd = -1;
  std::string m_head;
  std::string m_raw;
  std::string m_text;
  bool m_ended = false;
};

// `tovo-ai ui --port 0 --no-open` in a folder, with a private home and the fake child program.
// With `ownProcessGroup` it leads a process group, as a command started from a terminal does.
class UiServer {
public:
  UiServer(const InstallRoot& root, const std::string& cwd, const std::string& home,
           std::map<std::string, std::optional<std::string>> env = {}, bool ownProcessGroup = false) {
    SpawnOptions options = commandLine({root.exe(), "ui", "--port", "0", "--no-open", "--cwd", cwd}, cwd);
    options.stdinMode = StdinMode::Null;
    options.newProcessGroup = ownProcessGroup;
    options.envChanges = {{"HOME", home},
                          {"FERNWHISK_HOME", home + "/.fernwhisk"},
                          {"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"},
                          {"FERNWHISK_CODEX_BIN", home + "/no-codex"},
                          {"FERNWHISK_CLAUDE_BIN", home + "/no-claude"},
                          {"TOVO_UI_CHILD_PROGRAM", std::string(TOVO_FAKES_DIR) + "/fake_ui_child"},
                          {"DISPLAY", std::nullopt},
                          {"WAYLAND_DISPLAY", std::nullopt}};
    for (auto& [key, value] : env)
      options.envChanges[key] = value;
    m_child = Child::spawn(options);
    std::string out;
    readUntil(m_child.stdoutFd(), out, 20000,
              [](const std::string& b) { return b.find("inference.\n") != std::string::npos; });
    m_startLines = out;
    const size_t colon = out.find("http://127.0.0.1:");
    if (colon == std::string::npos) {
      std::string err;
      readUntil(m_child.stderrFd(), err, 2000, [](const std::string&) { return false; });
      throw Error("the UI server did not start: " + out + err);
    }
    m_port = std::stoi(out.substr(colon + 17));
    const size_t key = out.find("/?key=");
    if (key != std::string::npos) m_secret = out.substr(key + 6, out.find('\n', key) - key - 6);
    serverSecrets()[m_port] = m_secret;
  }
  ~UiServer() {
    if (const auto mine = serverSecrets().find(m_port);
        mine != serverSecrets().end() && mine->second == m_secret)
      serverSecrets().erase(mine);
    if (m_child.pid() > 0 && !m_child.exited()) m_child.terminate(3000);
  }
  int port() const { return m_port; }
  // The secret its address carried.
  const std::string& secret() const { return m_secret; }
  pid_t pid() const { return m_child.pid(); }
  const std::string& startLines() const { return m_startLines; }
  bool running() { return !m_child.tryWait().has_value(); }
  // The exit status once it has ended (an end by a signal reads 1).
  std::optional<int> exitCode() { return m_child.tryWait(); }

  // Kilobytes from /proc: VmRSS (now) or VmHWM (peak).
  long memoryKb(const std::string& field = "VmHWM") const {
    const auto status = readFile("/proc/" + std::to_string(m_child.pid()) + "/status");
    for (const auto& line : split(status.value_or(""), "\n"))
      if (startsWith(line, field + ":")) return std::stol(trim(line.substr(field.size() + 1)));
    return -1;
  }
  size_t openDescriptors() const {
    const auto r = runProgram("ls", {"/proc/" + std::to_string(m_child.pid()) + "/fd"});
    return nonEmptyLines(r.out).size();
  }

private:
  Child m_child;
  int m_port = 0;
  std::string m_secret;
  std::string m_startLines;
};

// Polls `check` every 25 ms until it holds or the time runs out.
template <class Check> bool eventually(Check check, int timeoutMs = 20000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return check();
}

} // namespace tovo::test
