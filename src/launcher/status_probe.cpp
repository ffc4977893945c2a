#include "launcher/status_probe.hpp"

#include "core/api_secret.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "core/version.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tovo::launcher {

namespace {

constexpr size_t MAX_HEADER_BYTES = 65536;
#ifdef MSG_NOSIGNAL
// MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE, whose default action would end
// the launcher.
constexpr int SEND_FLAGS = MSG_NOSIGNAL;
#else
constexpr int SEND_FLAGS = 0; // SO_NOSIGPIPE is set on the socket instead
#endif

// A non-blocking, close-on-exec TCP socket that never raises SIGPIPE.
class Socket {
public:
  // The socket is non-blocking so connect, send and recv return at once, and every wait goes
  // through poll against the caller's deadline.
  Socket() : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (!m_fd) return;
    ::fcntl(m_fd.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(m_fd.get(), F_SETFL, ::fcntl(m_fd.get(), F_GETFL) | O_NONBLOCK);
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(m_fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  }
  int fd() const {
    return m_fd.get();
  }

private:
  UniqueFd m_fd;
};

// Waits for `events` on the socket until the deadline; false on time-out or error.
bool waitFor(int fd, short events, std::int64_t deadline) {
  while (true) {
    // The time left is recomputed each round, so an interrupted poll resumes with only the
    // remainder: with a deadline 700 ms away, an interruption after 200 ms polls again for 500.
    const std::int64_t left = deadline - steadyMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // A ready descriptor counts as true even when poll flags an error or hang-up; the following
    // call then meets the failure.
    return n > 0;
  }
}

bool connectLoopback(const Socket& socket, int port, std::int64_t deadline) {
  // The range check comes before htons, whose 16-bit cast would otherwise turn 65536 into 0.
  if (socket.fd() < 0 || port <= 0 || port > 65535) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A loopback connect may finish at once. Otherwise EINPROGRESS means wait for writability and
  // then read the outcome from SO_ERROR, where a refusal shows up as nonzero.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  if (!waitFor(socket.fd(), POLLOUT, deadline)) return false;
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

bool sendAll(int fd, const std::string& data, std::int64_t deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data; the loop resumes from the offset and waits for room
    // when the buffer is full.
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, SEND_FLAGS);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Appends what arrives next. 1: bytes read, 0: end of stream, -1: failure or time-out.
int receiveMore(int fd, std::string& into, std::int64_t deadline) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      into.append(buffer, static_cast<size_t>(n));
      return 1;
    }
    if (n == 0) return 0;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (!waitFor(fd, POLLIN, deadline)) return -1;
  }
}

// Accepts only a whole, non-empty run of digits in the base: "12" passes, but "12a", " 12", "-1"
// and values too large for size_t do not.
std::optional<size_t> parseSize(std::string_view text, int base) {
  size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

} // namespace

enum class Chunked { Complete, NeedMore, Invalid };

// Decodes a chunked body as its bytes arrive, stopping once `maxBody` bytes are out. What it
// has decoded is taken off the received bytes, so they hold at most one chunk line and one read
// however the sender frames the body, and no byte is decoded twice.
class ChunkedBody {
public:
  explicit ChunkedBody(size_t maxBody) : m_maxBody(maxBody) {}

  Chunked take(std::string& raw, std::string& body) {
    size_t used = 0;
    const Chunked state = decode(raw, used, body);
    raw.erase(0, used);
    return state;
  }

private:
  Chunked decode(std::string_view raw, size_t& pos, std::string& body) {
    while (true) {
      if (!m_inChunk) {
        // A size line longer than 1024 bytes without its line end is refused rather than buffered
        // further.
        const size_t lineEnd = raw.find("\r\n", pos);
        if (lineEnd == std::string_view::npos)
          return raw.size() - pos > 1024 ? Chunked::Invalid : Chunked::NeedMore;
        std::string_view sizeText = raw.substr(pos, lineEnd - pos);
        // Chunk extensions after ';' are dropped: "1a;name=x" gives size 0x1a, which is 26.
        sizeText = sizeText.substr(0, sizeText.find(';'));
        const auto size = parseSize(trim(sizeText), 16);
        if (!size) return Chunked::Invalid;
        // The zero-size chunk ends the body; nothing after its size line is read.
        if (*size == 0) return Chunked::Complete;
        pos = lineEnd + 2;
        m_dataLeft = *size;
        m_inChunk = true;
      }
      // Takes what has arrived of this chunk but appends only up to maxBody. With a 10-byte chunk,
      // 6 bytes received and maxBody 100, it appends 6 and leaves m_dataLeft at 4, so the next
      // step returns NeedMore.
      const size_t available = std::min(m_dataLeft, raw.size() - pos);
      body.append(raw.substr(pos, std::min(available, m_maxBody - body.size())));
      pos += available;
      m_dataLeft -= available;
      if (body.size() >= m_maxBody) return Chunked::Complete;
      // Waits for the whole chunk and the two bytes after it before checking that they are the
      // line end.
      if (m_dataLeft > 0 || raw.size() - pos < 2) return Chunked::NeedMore;
      if (raw.substr(pos, 2) != "\r\n") return Chunked::Invalid;
      pos += 2;
      m_inChunk = false;
    }
  }

  size_t m_maxBody;
  bool m_inChunk = false; // after a chunk's size line, until the line end after its data
  size_t m_dataLeft = 0;  // bytes of the chunk's data still to come
};

std::optional<int> portNumber(std::string_view text) {
  const auto port = parseSize(text, 10);
  if (!port || *port < 1 || *port > 65535) return std::nullopt;
  return static_cast<int>(*port);
}

int preferredPort() {
  const char* text = std::getenv("TOVO_LAUNCHER_PORT");
  // An unparsable or out-of-range value falls back to the default: "0" or "http" gives 4783.
  return text ? portNumber(text).value_or(DEFAULT_PORT) : DEFAULT_PORT;
}

LoopbackReplyReader::LoopbackReplyReader(size_t maxBody) : m_maxBody(maxBody) {}

LoopbackReplyReader::~LoopbackReplyReader() = default;

LoopbackReplyReader::State LoopbackReplyReader::feed(std::string_view bytes) {
  // Once the reply is Complete or Invalid, further bytes are ignored and the same state is
  // returned.
  if (m_state != State::NeedMore) return m_state;
  m_raw.append(bytes);
  if (!m_headRead) {
    const size_t headerEnd = m_raw.find("\r\n\r\n");
    if (headerEnd == std::string::npos) {
      // While no blank line has arrived, more than 64 KiB buffered makes the reply Invalid instead
      // of letting the buffer grow.
      if (m_raw.size() > MAX_HEADER_BYTES) m_state = State::Invalid;
      return m_state;
    }
    if (!readHead(std::string_view(m_raw).substr(0, headerEnd))) return m_state = State::Invalid;
    m_raw.erase(0, headerEnd + 4);
    m_headRead = true;
  }
  return m_state = readBody(false);
}

LoopbackReplyReader::State LoopbackReplyReader::endOfStream() {
  if (m_state != State::NeedMore) return m_state;
  if (!m_headRead) return m_state = State::Invalid;
  return m_state = readBody(true);
}

bool LoopbackReplyReader::readHead(std::string_view head) {
  const std::vector<std::string> lines = split(head, "\r\n");
  // "HTTP/1.1 200 OK"
  const std::vector<std::string> statusLine = split(lines.front(), " ");
  // Needs an "HTTP/1." version and a code from 100 to 999: "HTTP/1.1 200 OK" gives 200.
  if (statusLine.size() < 2 || !startsWith(statusLine[0], "HTTP/1.")) return false;
  const auto status = parseSize(statusLine[1], 10);
  if (!status || *status < 100 || *status > 999) return false;
  // Lines without a colon are skipped and names compare case-insensitively. A later Content-Length
  // replaces an earlier one, and a later Transfer-Encoding without "chunked" turns chunked
  // decoding off.
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    const std::string name = toLowerAscii(trim(lines[i].substr(0, colon)));
    const std::string value = trim(lines[i].substr(colon + 1));
    if (name == "content-length") {
      m_contentLength = parseSize(value, 10);
      if (!m_contentLength) return false;
    } else if (name == "transfer-encoding") {
      if (contains(toLowerAscii(value), "chunked"))
        m_chunked = std::make_unique<ChunkedBody>(m_maxBody);
      else
        m_chunked.reset();
    }
  }
  m_reply.status = static_cast<int>(*status);
  return true;
}

LoopbackReplyReader::State LoopbackReplyReader::readBody(bool ended) {
  // Chunked decoding takes precedence over Content-Length when both are given.
  if (m_chunked) {
    const Chunked state = m_chunked->take(m_raw, m_reply.body);
    if (state == Chunked::Complete) return State::Complete;
    return state == Chunked::Invalid || ended ? State::Invalid : State::NeedMore;
  }
  if (m_contentLength) {
    const size_t wanted = std::min(*m_contentLength, m_maxBody);
    if (m_raw.size() < wanted) return ended ? State::Invalid : State::NeedMore;
    // Bytes past the wanted length are discarded: with Content-Length 10 and 14 bytes buffered, 4
    // are dropped.
    m_raw.resize(wanted);
  } else if (m_raw.size() < m_maxBody && !ended) {
    // No length given: the body ends with the connection.
    return State::NeedMore;
  }
  if (m_raw.size() > m_maxBody) m_raw.resize(m_maxBody);
  m_reply.body = std::move(m_raw);
  // The contents of a moved-from string are unspecified, so it is cleared explicitly.
  m_raw.clear();
  return State::Complete;
}

std::optional<LoopbackReply> loopbackGet(int port, const std::string& target, std::int64_t timeoutMs,
                                         size_t maxBody, const std::vector<std::string>& headers) {
  const std::int64_t deadline = steadyMs() + timeoutMs;
  Socket socket;
  if (!connectLoopback(socket, port, deadline)) return std::nullopt;
  // Connection: close makes the server end the connection, which is how a reply without a length
  // is known to be complete.
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nAccept: application/json\r\nConnection: close\r\n";
  for (const auto& header : headers)
    request.append(header).append("\r\n");
  request += "\r\n";
  if (!sendAll(socket.fd(), request, deadline)) return std::nullopt;

  LoopbackReplyReader reader(maxBody);
  std::string received;
  while (true) {
    received.clear();
    const int got = receiveMore(socket.fd(), received, deadline);
    if (got < 0) return std::nullopt;
    // A zero-byte read means the peer closed; the reader then decides whether what it holds is a
    // whole reply.
    const auto state = got == 0 ? reader.endOfStream() : reader.feed(received);
    if (state == LoopbackReplyReader::State::Invalid) return std::nullopt;
    if (state == LoopbackReplyReader::State::Complete) return reader.reply();
  }
}

std::optional<std::string> userApiSecret() {
  return readApiSecret(joinPath(userDataDirFromEnvironment(), API_SECRET_FILE));
}

bool tovoServerAlive(int port, const std::optional<std::string>& secret) {
  std::vector<std::string> headers;
  if (secret) headers.push_back(std::string(API_SECRET_HEADER) + ": " + *secret);
  const auto reply = loopbackGet(port, "/api/status", STATUS_TIMEOUT_MS, STATUS_MAX_BODY, headers);
  // A refused secret, such as a 401, or any other status than 200 counts as not alive.
  if (!reply || reply->status != 200) return false;
  const auto status = parseJsonText(reply->body);
  if (!status || !status->is_object()) return false;
  const auto version = status->find("version");
  return version != status->end() && version->is_string() && version->get<std::string>() == VERSION &&
         status->contains("providers");
}

std::string pageAddress(int port, const std::optional<std::string>& secret) {
  std::string address = "http://127.0.0.1:" + std::to_string(port);
  if (secret) address += std::string("/?") + API_SECRET_PARAM + "=" + *secret;
  return address;
}

bool portInUse(int port) {
  Socket socket;
  // Any listener that accepts the connection counts, not only this program's server.
  return connectLoopback(socket, port, steadyMs() + PORT_PROBE_TIMEOUT_MS);
}

} // namespace tovo::launcher
