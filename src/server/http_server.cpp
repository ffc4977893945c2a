/*
 * Accepts TCP connections on the event thread and hands each one to an HTTP session, or, past the
 * connection cap, to a Refusal that writes a 503 and lingers briefly before closing. Impl owns the
 * acceptor and a SessionShared object that the sessions also hold. That object carries the
 * handler, the limits, the count of open connections, the session set and the bound port. listen
 * binds and starts the accept loop. stop closes the acceptor, tells every session to stop, then
 * polls until no session is streaming or a deadline passes, and only then calls its callback.
 */
#include "server/http_server.hpp"

#include "core/errors.hpp"
#include "server/event_loop.hpp"
#include "server/http_session.hpp"
#include "server/session_set.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace tovo::server {

namespace {

// Refusals past the connection cap are themselves short-lived connections; beyond this many at
// once a new one is closed without an answer.
constexpr std::size_t MAX_REFUSING = 64;
// One deadline bounds a refusal's whole write and drain; when it passes, the pending operation
// fails and the socket is closed.
constexpr std::int64_t REFUSAL_LINGER_MS = 1000;
// How long a stopping server waits for its event streams to send what they have queued.
constexpr std::int64_t STOP_WAIT_MS = 2000;
// How often stop checks whether any session is still streaming.
constexpr std::int64_t STOP_POLL_MS = 20;

// Marks the descriptor close-on-exec so that child processes started by the server do not inherit
// sockets. A failing fcntl leaves the flags unchanged.
void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The answer to a connection past the cap: a 503 with a short text, then the connection is
// closed once the client has had a moment to read it.
class Refusal : public std::enable_shared_from_this<Refusal> {
public:
  // The shared refusal counter is kept in m_slot, a ConnectionSlot that lives as long as this
  // object.
  Refusal(tcp::socket socket, std::shared_ptr<std::atomic<std::size_t>> count)
      : m_stream(std::move(socket)), m_slot(std::move(count)) {}

  void start() {
    const std::string text = TOO_MANY_CONNECTIONS_TEXT;
    // The exact content-length lets the client read the whole body even though the connection is
    // closed right after it.
    m_answer = "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n"
               "content-length: " +
               std::to_string(text.size()) + "\r\nconnection: close\r\nretry-after: 1\r\n";
    for (const auto& [name, value] : safetyHeaders())
      m_answer.append(name).append(": ").append(value).append("\r\n");
    m_answer += "\r\n" + text;
    m_stream.expires_after(std::chrono::milliseconds(REFUSAL_LINGER_MS));
    // Capturing shared_from_this keeps the Refusal alive until its last callback has run.
    asio::async_write(m_stream, asio::buffer(m_answer),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        // Reading what the client sent before closing keeps its request from resetting the
                        // connection under the answer.
                        beast::error_code ignored;
                        // Half-closes the connection: the answer is followed by the end of the
                        // stream, while reads continue.
                        self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->drain();
                      });
  }

private:
  // Discards incoming bytes until the client closes or the linger deadline fails the read, then
  // closes the socket.
  void drain() {
    m_stream.async_read_some(asio::buffer(m_discard),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->close();
                               self->drain();
                             });
  }
  void close() {
    beast::error_code ignored;
    m_stream.socket().close(ignored);
  }

  beast::tcp_stream m_stream;
  ConnectionSlot m_slot;
  std::string m_answer;
  std::array<char, 512> m_discard{};
};

} // namespace

std::optional<std::string> Request::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct HttpServer::Impl {
  // The handler and limits go into the shared state so that sessions can reach them.
  Impl(EventLoop& l, RequestHandler h, HttpLimits lim) : eventLoop(l), acceptor(l.io()) {
    shared->handler = std::move(h);
    shared->limits = lim;
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // operation_aborted comes from closing the acceptor in stop or the destructor, and ends the
      // accept loop without re-arming it.
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or similar: try again shortly instead of spinning.
        retry = eventLoop.after(100, [this] { accept(); });
        return;
      }
      closeOnExec(socket.native_handle());
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // Past the connection cap, a Refusal starts only while fewer than MAX_REFUSING refusals are
      // running. Otherwise the socket goes out of scope here and is closed without an answer.
      if (*shared->open >= shared->limits.maxConnections) {
        if (*refusing < MAX_REFUSING) std::make_shared<Refusal>(std::move(socket), refusing)->start();
      } else {
        startHttpSession(std::move(socket), shared);
      }
      // Re-arms the accept loop after every connection, whether it was served or refused.
      accept();
    });
  }

  EventLoop& eventLoop;
  std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>();
  // Connections being refused past the cap.
  std::shared_ptr<std::atomic<std::size_t>> refusing = std::make_shared<std::atomic<std::size_t>>(0);
  tcp::acceptor acceptor;
  std::unique_ptr<Timer> retry;
  std::unique_ptr<Timer> stopWatch;
};

HttpServer::HttpServer(EventLoop& eventLoop, RequestHandler handler, HttpLimits limits)
    : m_impl(std::make_unique<Impl>(eventLoop, std::move(handler), limits)) {}

HttpServer::~HttpServer() {
  beast::error_code ignored;
  // Closing the acceptor cancels the pending accept, whose handler then sees operation_aborted.
  m_impl->acceptor.close(ignored);
}

int HttpServer::listen(const std::string& host, int port) {
  const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  auto& acceptor = m_impl->acceptor;
  try {
    acceptor.open(endpoint.protocol());
    closeOnExec(acceptor.native_handle());
    // reuse_address lets a restarted server bind the port while old connections are still in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    // Only address_in_use gets the message that suggests port + 1; any other failure reports the
    // system message.
    if (e.code() == asio::error::address_in_use)
      throw Error(
          "Port " + std::to_string(port) +
          " is already in use. Another Tovo/Fernwhisk UI may still be running. Try 'tovo-ai ui --port " +
          std::to_string(port + 1) + "' or stop the existing process.");
    throw Error(e.code().message());
  }
  // The port is read back from the socket, so listening on port 0 returns the port the system
  // chose.
  m_impl->shared->port = acceptor.local_endpoint().port();
  m_impl->accept();
  return m_impl->shared->port;
}

void HttpServer::stop(std::function<void()> done) {
  Impl& impl = *m_impl;
  beast::error_code ignored;
  impl.acceptor.close(ignored);
  impl.retry.reset();
  // A session may leave the set while it is told to stop.
  SessionSet& all = *impl.shared->sessions;
  // Works on a copy, because a session may leave the set while being told to stop; the count check
  // skips sessions that have already left.
  const std::vector<Session*> sessions(all.begin(), all.end());
  for (Session* session : sessions)
    if (all.count(session)) session->stopping();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_WAIT_MS);
  // Runs every STOP_POLL_MS and returns early while a session is still streaming and the deadline
  // has not passed. Otherwise it drops the timer and calls done, so with no streaming sessions,
  // done runs at the first tick, about 20 ms after stop.
  auto check = [&impl, deadline, done = std::move(done)]() mutable {
    const SessionSet& alive = *impl.shared->sessions;
    const bool streaming =
        std::any_of(alive.begin(), alive.end(), [](const Session* s) { return s->streaming(); });
    if (streaming && std::chrono::steady_clock::now() < deadline) return;
    impl.stopWatch.reset();
    if (done) std::exchange(done, nullptr)();
  };
  impl.stopWatch = impl.eventLoop.every(STOP_POLL_MS, std::move(check));
}

} // namespace tovo::server
