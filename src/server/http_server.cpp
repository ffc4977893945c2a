#include "server/http_server.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "server/event_loop.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace tovo::server {

namespace {

// Any 1,000,000 characters of UTF-8 fit in four times as many bytes; the character count is
// checked once the body is in.
constexpr std::uint64_t BODY_BYTE_LIMIT = BODY_CHARACTER_LIMIT * 4;
constexpr std::uint32_t HEADER_BYTE_LIMIT = 65536;
// An event-stream client this far behind is cut off rather than buffered for.
constexpr size_t SSE_MAX_QUEUED_FRAMES = 2400;
constexpr size_t SSE_MAX_QUEUED_BYTES = 64 * 1024 * 1024;
constexpr off_t SMALL_FILE_BYTES = 1024 * 1024;
// Refusals past the connection cap are themselves short-lived connections; beyond this many at
// once a new one is closed without an answer.
constexpr std::size_t MAX_REFUSING = 64;
constexpr std::int64_t REFUSAL_LINGER_MS = 1000;
// The first read of a request, before its head is parsed.
constexpr std::size_t FIRST_READ_BYTES = 4096;
// How long a stopping server waits for its event streams to send what they have queued.
constexpr std::int64_t STOP_WAIT_MS = 2000;
constexpr std::int64_t STOP_POLL_MS = 20;

void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string hexSize(size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  } while (n);
  return out;
}

// The UI's small files, kept while they stay the same on disk: every request still looks at the
// file (device, inode, size, modification time), so a changed or reinstalled file is read again
// on the next load. Bounded in files and bytes; used only on the event thread.
class SmallFileCache {
public:
  std::shared_ptr<const std::string> get(const std::string& path, const struct stat& st) {
    const auto it = m_files.find(path);
    if (it != m_files.end() && it->second.same(st)) return it->second.content;
    auto content = readFile(path);
    if (!content) return nullptr;
    auto shared = std::make_shared<const std::string>(std::move(*content));
    if (it != m_files.end()) {
      m_bytes -= it->second.content->size();
      m_files.erase(it);
    }
    if (m_files.size() >= MAX_FILES || m_bytes + shared->size() > MAX_BYTES) {
      m_files.clear();
      m_bytes = 0;
    }
    m_files[path] = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, shared};
    m_bytes += shared->size();
    return shared;
  }

private:
  static constexpr size_t MAX_FILES = 32;
  static constexpr size_t MAX_BYTES = 8 * 1024 * 1024;
  struct Entry {
    dev_t dev;
    ino_t ino;
    off_t size;
    timespec mtime;
    std::shared_ptr<const std::string> content;
    bool same(const struct stat& st) const {
      return dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
             mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec;
    }
  };
  std::map<std::string, Entry> m_files;
  size_t m_bytes = 0;
};

// Counts a connection for as long as its owner lives.
class ConnectionSlot {
public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count) : m_count(std::move(count)) {
    ++*m_count;
  }
  ~ConnectionSlot() { --*m_count; }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
  std::shared_ptr<std::atomic<std::size_t>> m_count;
};

// The answer to a connection past the cap: a 503 with a short text, then the connection is
// closed once the client has had a moment to read it.
class Refusal : public std::enable_shared_from_this<Refusal> {
public:
  Refusal(tcp::socket socket, std::shared_ptr<std::atomic<std::size_t>> count)
      : m_stream(std::move(socket)), m_slot(std::move(count)) {}

  void start() {
    const std::string text = TOO_MANY_CONNECTIONS_TEXT;
    m_answer = "HTTP/1.1 503 Service Unavailable\r\ncontent-type: text/plain; charset=utf-8\r\n"
               "content-length: " +
               std::to_string(text.size()) + "\r\nconnection: close\r\nretry-after: 1\r\n";
    for (const auto& [name, value] : safetyHeaders())
      m_answer.append(name).append(": ").append(value).append("\r\n");
    m_answer += "\r\n" + text;
    m_stream.expires_after(std::chrono::milliseconds(REFUSAL_LINGER_MS));
    asio::async_write(m_stream, asio::buffer(m_answer),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        // Reading what the client sent before closing keeps its request from resetting the
                        // connection under the answer.
                        beast::error_code ignored;
                        self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->drain();
                      });
  }

private:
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

class Session;
// The sessions alive, so that a stopping server can reach them. Event thread only.
using SessionSet = std::set<Session*>;

class Session : public std::enable_shared_from_this<Session>, public EventSink {
public:
  Session(tcp::socket socket, int port, std::shared_ptr<const RequestHandler> handler,
          std::shared_ptr<SmallFileCache> files, const HttpLimits& limits,
          std::shared_ptr<std::atomic<std::size_t>> count, std::shared_ptr<SessionSet> all)
      : m_stream(std::move(socket)), m_port(port), m_handler(std::move(handler)), m_files(std::move(files)),
        m_limits(limits), m_slot(std::move(count)), m_all(std::move(all)) {
    m_all->insert(this);
  }
  ~Session() override { m_all->erase(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() { readHeader(); }

  // The server is stopping: an event stream ends, a connection waiting for a request closes and
  // one being answered closes after its answer.
  void stopping() {
    m_keepAlive = false;
    m_stopping = true;
    if (m_events) return end();
    if (m_idle) closeSocket();
  }
  // An event stream still sending what it has queued.
  bool streaming() const { return m_events && !m_closed && (m_writing || !m_queue.empty()); }

  // --- answers ---------------------------------------------------------------------------
  void replyJson(int status, const Json& body) {
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), m_version);
    res->set(http::field::content_type, "application/json; charset=utf-8");
    res->body() = dumpLine(body);
    writeResponse(res);
  }

  void replyPrinted(int status, std::shared_ptr<const std::string> json) {
    auto res = std::make_shared<http::response<http::span_body<const char>>>(
        static_cast<http::status>(status), m_version);
    res->set(http::field::content_type, "application/json; charset=utf-8");
    res->body() = http::span_body<const char>::value_type(json->data(), json->size());
    writeResponse(res, std::move(json));
  }

  void replyText(int status, const std::string& text) {
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), m_version);
    res->body() = text;
    writeResponse(res);
  }

  void redirectSettingCookie(const std::string& location, const std::string& cookie) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::see_other, m_version);
    res->set(http::field::location, location);
    res->set(http::field::set_cookie, cookie);
    res->set(http::field::cache_control, "no-store");
    writeResponse(res);
  }

  void replyFile(const std::string& path, const std::string& contentType) {
    // The page's files are small: served from memory while unchanged, the body shared with the
    // write rather than copied. Anything large is streamed from disk.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= SMALL_FILE_BYTES) {
      auto content = m_files->get(path, st);
      if (!content) return replyText(404, "Not found");
      auto res = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok, m_version);
      res->set(http::field::content_type, contentType);
      res->set(http::field::cache_control, "no-store");
      res->body() = http::span_body<const char>::value_type(content->data(), content->size());
      return writeResponse(res, content);
    }
    auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, m_version);
    beast::error_code ec;
    res->body().open(path.c_str(), beast::file_mode::scan, ec);
    if (ec) return replyText(404, "Not found");
    res->set(http::field::content_type, contentType);
    res->set(http::field::cache_control, "no-store");
    writeResponse(res);
  }

  void openEvents(std::function<void()> onClose) {
    m_onClose = std::move(onClose);
    m_events = true;
    m_chunked = m_version >= 11;
    std::string head =
        "HTTP/1." + std::to_string(m_version % 10) +
        " 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache, no-transform\r\n"
        "connection: close\r\nx-accel-buffering: no\r\n";
    for (const auto& [name, value] : safetyHeaders())
      head.append(name).append(": ").append(value).append("\r\n");
    head += m_chunked ? "transfer-encoding: chunked\r\n\r\n" : "\r\n";
    m_queue.push_back({std::move(head), nullptr, false});
    writeNext();
    watchForClose();
  }

  // --- EventSink --------------------------------------------------------------------------
  void send(std::shared_ptr<const std::string> frame) override {
    if (m_closed || m_ending || !frame || frame->empty()) return;
    m_queuedBytes += frame->size();
    if (m_queue.size() >= SSE_MAX_QUEUED_FRAMES || m_queuedBytes > SSE_MAX_QUEUED_BYTES) return fail();
    m_queue.push_back(
        {m_chunked ? hexSize(frame->size()) + "\r\n" : std::string(), std::move(frame), m_chunked});
    if (!m_writing) writeNext();
  }

  bool closed() const override { return m_closed || m_ending; }

  void end() override {
    if (m_closed || m_ending) return;
    m_ending = true;
    if (m_chunked) m_queue.push_back({"0\r\n\r\n", nullptr, false});
    if (!m_writing) writeNext();
  }

private:
  struct Chunk {
    std::string head;
    std::shared_ptr<const std::string> frame;
    bool trailer = false;
  };

  // --- reading a request ------------------------------------------------------------------
  // Waits for the next request within the idle time; its head then has its own time.
  void readHeader() {
    if (m_stopping) return closeGracefully();
    m_parser.emplace();
    m_parser->header_limit(HEADER_BYTE_LIMIT);
    m_parser->body_limit(BODY_BYTE_LIMIT);
    if (m_buffer.size() > 0) return readHead();
    m_stream.expires_after(std::chrono::milliseconds(m_limits.idleTimeoutMs));
    m_idle = true;
    m_stream.async_read_some(m_buffer.prepare(FIRST_READ_BYTES),
                             [self = shared_from_this()](beast::error_code ec, size_t n) {
                               self->m_idle = false;
                               if (ec) return self->closeSocket();
                               self->m_buffer.commit(n);
                               self->readHead();
                             });
  }

  void readHead() {
    m_stream.expires_after(std::chrono::milliseconds(m_limits.headTimeoutMs));
    http::async_read_header(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == beast::error::timeout) return closeSocket();
    if (ec == http::error::body_limit) return refuseOrTooLarge();
    if (ec) return ec == http::error::end_of_stream ? closeSocket() : badRequest();
    const auto& req = m_parser->get();
    m_version = req.version();
    m_keepAlive = req.keep_alive();
    if (req.count(http::field::host) > 1) return badRequest();
    if (!allowed()) return forbidden();
    m_stream.expires_after(std::chrono::milliseconds(m_limits.bodyTimeoutMs));
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(m_stream, asio::buffer(*cont),
                        [self = shared_from_this(), cont](beast::error_code e, size_t) {
                          if (e) return self->closeSocket();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == beast::error::timeout) return closeSocket();
    // The answer may take as long as its work does (a forecast takes minutes).
    m_stream.expires_never();
    if (ec == http::error::body_limit) return tooLarge();
    if (ec) return ec == http::error::end_of_stream ? closeSocket() : badRequest();
    auto& req = m_parser->get();
    m_keepAlive = req.keep_alive();
    std::string body = std::move(req.body());
    if (charCount(body) > BODY_CHARACTER_LIMIT) return tooLarge();

    Request request;
    request.method = std::string(req.method_string());
    const RequestTarget target = splitTarget(req.target());
    request.path = normalizeUrlPath(target.path);
    request.query = parseQuery(target.query);
    for (const auto& field : req) {
      const std::string name = toLowerAscii(field.name_string());
      auto [it, inserted] = request.headers.emplace(name, std::string(field.value()));
      if (!inserted) it->second += ", " + std::string(field.value());
    }
    // A body for the API comes only as JSON: a page elsewhere cannot shape one without a preflight.
    if (request.method == "POST" && startsWith(request.path, "/api/") && !body.empty() &&
        !isJsonContentType(request.header("content-type")))
      return replyJson(415, Json{{"error", "Request body must be sent as application/json"}});
    request.body = std::move(body);
    dispatch(std::move(request));
  }

  void dispatch(Request request);

  bool allowed() const {
    const auto& req = m_parser->get();
    auto field = [&](http::field f) -> std::optional<std::string_view> {
      const auto it = req.find(f);
      if (it == req.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    if (!hostAllowed(field(http::field::host), m_port) || !originAllowed(field(http::field::origin), m_port))
      return false;
    const std::string path = normalizeUrlPath(splitTarget(req.target()).path);
    return !(path == "/api" || startsWith(path, "/api/")) ||
           fetchSiteAllowed(field(http::field::sec_fetch_site));
  }

  void forbidden() {
    m_keepAlive = false;
    replyJson(403, Json{{"error", "Forbidden: requests must come from this Tovo window"}});
  }

  void refuseOrTooLarge() {
    m_version = m_parser->get().version();
    if (m_parser->get().count(http::field::host) > 1) return badRequest();
    if (!allowed()) return forbidden();
    tooLarge();
  }

  void tooLarge() {
    m_keepAlive = false;
    replyJson(500, Json{{"error", "request too large"}});
  }

  void badRequest() {
    m_keepAlive = false;
    replyText(400, "Bad request");
  }

  // `keep` holds what the body refers to until the write is done.
  template <class Body>
  void writeResponse(const std::shared_ptr<http::response<Body>>& res,
                     std::shared_ptr<const void> keep = nullptr) {
    if (m_answered) return;
    m_answered = true;
    res->keep_alive(m_keepAlive);
    for (const auto& [name, value] : safetyHeaders())
      res->set(name, value);
    res->prepare_payload();
    m_stream.expires_never();
    http::async_write(m_stream, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
      if (ec) return self->closeSocket();
      if (res->need_eof()) return self->closeGracefully();
      self->m_answered = false;
      self->readHeader();
    });
  }

  // --- event stream -----------------------------------------------------------------------
  void writeNext() {
    if (m_closed) return;
    if (m_queue.empty()) {
      if (m_ending) closeGracefully(); // the close watch then sees the client's end
      return;
    }
    m_writing = true;
    const Chunk& chunk = m_queue.front();
    static const std::string crlf = "\r\n";
    std::array<asio::const_buffer, 3> buffers = {
        asio::buffer(chunk.head), chunk.frame ? asio::buffer(*chunk.frame) : asio::const_buffer(),
        chunk.trailer ? asio::buffer(crlf) : asio::const_buffer()};
    asio::async_write(m_stream, buffers, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->m_writing = false;
      if (!self->m_queue.empty()) {
        if (self->m_queue.front().frame) self->m_queuedBytes -= self->m_queue.front().frame->size();
        self->m_queue.pop_front();
      }
      if (ec) return self->fail();
      self->writeNext();
    });
  }

  void watchForClose() {
    m_stream.async_read_some(asio::buffer(m_discard),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->fail();
                               self->watchForClose();
                             });
  }

  void fail() {
    if (m_closed) return;
    closeSocket();
    m_queue.clear();
    m_queuedBytes = 0;
    if (auto onClose = std::move(m_onClose)) onClose();
  }

  void closeSocket() {
    m_closed = true;
    beast::error_code ignored;
    m_stream.socket().close(ignored);
  }

  // Ends the connection without discarding what was sent: stop sending, then read (and drop)
  // whatever the client still sends until it closes or a few seconds pass. Closing with unread
  // input would reset the connection and could lose the answer on its way.
  void closeGracefully() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.expires_after(std::chrono::seconds(5));
    if (!m_events) drain();
  }

  void drain() {
    m_stream.async_read_some(asio::buffer(m_discard),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->closeSocket();
                               self->drain();
                             });
  }

  beast::tcp_stream m_stream;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  int m_port;
  std::shared_ptr<const RequestHandler> m_handler;
  std::shared_ptr<SmallFileCache> m_files;
  HttpLimits m_limits;
  ConnectionSlot m_slot;
  std::shared_ptr<SessionSet> m_all;
  bool m_idle = false; // waiting for the first bytes of a request
  bool m_stopping = false;
  unsigned m_version = 11;
  bool m_keepAlive = false;
  bool m_answered = false;
  bool m_closed = false;
  // Event-stream state.
  bool m_events = false;
  bool m_chunked = true;
  bool m_writing = false;
  bool m_ending = false;
  std::deque<Chunk> m_queue;
  size_t m_queuedBytes = 0;
  std::array<char, 512> m_discard{};
  std::function<void()> m_onClose;
};

class SessionExchange : public Exchange {
public:
  SessionExchange(Request request, std::shared_ptr<Session> session)
      : Exchange(std::move(request)), m_session(std::move(session)) {}

  void reply(int status, const Json& body) override {
    if (auto s = take()) s->replyJson(status, body);
  }
  void replyPrinted(int status, std::shared_ptr<const std::string> json) override {
    if (auto s = take()) s->replyPrinted(status, std::move(json));
  }
  void replyText(int status, const std::string& text) override {
    if (auto s = take()) s->replyText(status, text);
  }
  void redirectSettingCookie(const std::string& location, const std::string& cookie) override {
    if (auto s = take()) s->redirectSettingCookie(location, cookie);
  }
  void replyFile(const std::string& path, const std::string& contentType) override {
    if (auto s = take()) s->replyFile(path, contentType);
  }
  std::shared_ptr<EventSink> openEventStream(std::function<void()> onClose) override {
    auto s = take();
    if (!s) return nullptr;
    s->openEvents(std::move(onClose));
    return s;
  }

private:
  std::shared_ptr<Session> take() { return std::exchange(m_session, nullptr); }
  std::shared_ptr<Session> m_session;
};

void Session::dispatch(Request request) {
  auto exchange = std::make_shared<SessionExchange>(std::move(request), shared_from_this());
  try {
    (*m_handler)(exchange);
  } catch (const std::exception& e) {
    exchange->reply(500, Json{{"error", e.what()}});
  }
}

} // namespace

std::optional<std::string> Request::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

struct HttpServer::Impl {
  Impl(EventLoop& l, RequestHandler h, HttpLimits lim)
      : eventLoop(l), handler(std::make_shared<const RequestHandler>(std::move(h))), limits(lim),
        acceptor(l.io()) {}

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or similar: try again shortly instead of spinning.
        retry = eventLoop.after(100, [this] { accept(); });
        return;
      }
      closeOnExec(socket.native_handle());
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (*open >= limits.maxConnections) {
        if (*refusing < MAX_REFUSING) std::make_shared<Refusal>(std::move(socket), refusing)->start();
      } else {
        std::make_shared<Session>(std::move(socket), port, handler, files, limits, open, sessions)->start();
      }
      accept();
    });
  }

  EventLoop& eventLoop;
  std::shared_ptr<const RequestHandler> handler;
  std::shared_ptr<SmallFileCache> files = std::make_shared<SmallFileCache>();
  HttpLimits limits;
  // Connections being served, and those being refused past the cap.
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<std::atomic<std::size_t>> refusing = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<SessionSet> sessions = std::make_shared<SessionSet>();
  tcp::acceptor acceptor;
  int port = 0;
  std::unique_ptr<Timer> retry;
  std::unique_ptr<Timer> stopWatch;
};

HttpServer::HttpServer(EventLoop& eventLoop, RequestHandler handler, HttpLimits limits)
    : m_impl(std::make_unique<Impl>(eventLoop, std::move(handler), limits)) {}

HttpServer::~HttpServer() {
  beast::error_code ignored;
  m_impl->acceptor.close(ignored);
}

int HttpServer::listen(const std::string& host, int port) {
  const tcp::endpoint endpoint(asio::ip::make_address(host), static_cast<unsigned short>(port));
  auto& acceptor = m_impl->acceptor;
  try {
    acceptor.open(endpoint.protocol());
    closeOnExec(acceptor.native_handle());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::address_in_use)
      throw Error(
          "Port " + std::to_string(port) +
          " is already in use. Another Tovo/Fernwhisk UI may still be running. Try 'tovo-ai ui --port " +
          std::to_string(port + 1) + "' or stop the existing process.");
    throw Error(e.code().message());
  }
  m_impl->port = acceptor.local_endpoint().port();
  m_impl->accept();
  return m_impl->port;
}

void HttpServer::stop(std::function<void()> done) {
  Impl& impl = *m_impl;
  beast::error_code ignored;
  impl.acceptor.close(ignored);
  impl.retry.reset();
  // A session may leave the set while it is told to stop.
  const std::vector<Session*> sessions(impl.sessions->begin(), impl.sessions->end());
  for (Session* session : sessions)
    if (impl.sessions->count(session)) session->stopping();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_WAIT_MS);
  auto check = [&impl, deadline, done = std::move(done)]() mutable {
    const bool streaming = std::any_of(impl.sessions->begin(), impl.sessions->end(),
                                       [](const Session* s) { return s->streaming(); });
    if (streaming && std::chrono::steady_clock::now() < deadline) return;
    impl.stopWatch.reset();
    if (done) std::exchange(done, nullptr)();
  };
  impl.stopWatch = impl.eventLoop.every(STOP_POLL_MS, std::move(check));
}

} // namespace tovo::server
