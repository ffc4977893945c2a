/*
 * Serves HTTP/1.x on one accepted connection. Each request is read in three timed stages: an idle
 * wait for its first bytes, then its head, then its body. The head is checked against host, origin
 * and fetch-site rules, and the finished request is handed to the shared handler inside a
 * SessionExchange. The exchange keeps the session alive until its first reply, which writes one
 * response and then either goes back to reading the next request from the same buffer or closes
 * gracefully. An event-stream answer instead gives the socket away and ends this session.
 */
#include "server/http_session.hpp"

#include "core/text.hpp"
#include "server/sse_session.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace tovo::server {

namespace {

// Any 1,000,000 characters of UTF-8 fit in four times as many bytes; the character count is
// checked once the body is in.
constexpr std::uint64_t BODY_BYTE_LIMIT = BODY_CHARACTER_LIMIT * 4;
// A head longer than this fails the parse with an error other than body_limit or end_of_stream,
// which onHeader answers with 400.
constexpr std::uint32_t HEADER_BYTE_LIMIT = 65536;
// Regular files up to 1 MiB go through the shared file cache; anything larger, or anything stat
// cannot read, is streamed with file_body.
constexpr off_t SMALL_FILE_BYTES = 1024 * 1024;
// The first read of a request, before its head is parsed.
constexpr std::size_t FIRST_READ_BYTES = 4096;
// How long a closing connection reads what the client still sends.
constexpr std::chrono::seconds CLOSE_LINGER{5};

// Every asynchronous step captures shared_from_this, so the session lives only while an operation
// is pending or a SessionExchange still holds it.
class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
public:
  // m_slot and m_shared are initialised in declaration order, so `shared` is read for its session
  // set and open counter before it is moved into m_shared.
  HttpSession(tcp::socket socket, std::shared_ptr<SessionShared> shared)
      : Session(shared->sessions), m_stream(std::move(socket)), m_slot(shared->open),
        m_shared(std::move(shared)) {}

  // Must be called on a session already owned by a shared_ptr, because readHeader captures
  // shared_from_this.
  void start() { readHeader(); }

  // --- Session ----------------------------------------------------------------------------
  // A connection waiting for a request closes; one being answered closes after its answer.
  void stopping() override {
    // A response not yet written is sent with keep-alive off, so after it need_eof is true and the
    // connection closes gracefully.
    m_keepAlive = false;
    // This catches a keep-alive response that was already being written: its handler calls
    // readHeader, which then closes instead of waiting.
    m_stopping = true;
    // Only a socket waiting for a request's first bytes is closed at once; its pending read then
    // fails and the handler ends the session.
    if (m_idle) closeSocket();
  }
  bool streaming() const override { return false; }

  // --- answers ---------------------------------------------------------------------------
  void replyJson(int status, const Json& body) {
    // The JSON is printed into a string body owned by the response, so no bytes need to be kept
    // alive apart from the response itself.
    auto res =
        std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), m_version);
    res->set(http::field::content_type, "application/json; charset=utf-8");
    res->body() = dumpLine(body);
    writeResponse(res);
  }

  void replyPrinted(int status, std::shared_ptr<const std::string> json) {
    // span_body only points into `json`, so `json` is passed to writeResponse as `keep` to outlive
    // the write.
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
      // A null result from the cache is answered with 404.
      auto content = m_shared->files.get(path, st);
      if (!content) return replyText(404, "Not found");
      auto res = std::make_shared<http::response<http::span_body<const char>>>(http::status::ok, m_version);
      res->set(http::field::content_type, contentType);
      res->set(http::field::cache_control, "no-store");
      res->body() = http::span_body<const char>::value_type(content->data(), content->size());
      return writeResponse(res, content);
    }
    // Anything not served from the cache comes here; if the file cannot be opened, the answer is
    // 404.
    auto res = std::make_shared<http::response<http::file_body>>(http::status::ok, m_version);
    beast::error_code ec;
    res->body().open(path.c_str(), beast::file_mode::scan, ec);
    if (ec) return replyText(404, "Not found");
    res->set(http::field::content_type, contentType);
    res->set(http::field::cache_control, "no-store");
    writeResponse(res);
  }

  // The connection becomes the event stream's, and this session ends.
  std::shared_ptr<EventSink> openEvents(std::function<void()> onClose) {
    // Marking the request answered makes any later reply on this session write nothing. No read is
    // pending at this point, so the socket can be released, and the connection slot moves with it.
    m_answered = true;
    return startEventStream(m_stream.release_socket(), m_version, std::move(m_slot), m_shared->sessions,
                            std::move(onClose));
  }

private:
  // --- reading a request ------------------------------------------------------------------
  // Waits for the next request within the idle time; its head then has its own time.
  void readHeader() {
    // A connection marked as stopping between requests is closed here instead of waiting for
    // another request.
    if (m_stopping) return closeGracefully();
    // A fresh parser for each request; m_buffer is kept because bytes read past the previous
    // request may already hold the next head.
    m_parser.emplace();
    m_parser->header_limit(HEADER_BYTE_LIMIT);
    m_parser->body_limit(BODY_BYTE_LIMIT);
    // Leftover bytes skip the idle wait and go straight to the head's timer.
    if (m_buffer.size() > 0) return readHead();
    m_stream.expires_after(std::chrono::milliseconds(m_shared->limits.idleTimeoutMs));
    m_idle = true;
    // Reads at most 4096 bytes into space prepared in the buffer; commit makes them readable data
    // for async_read_header.
    m_stream.async_read_some(m_buffer.prepare(FIRST_READ_BYTES),
                             [self = shared_from_this()](beast::error_code ec, size_t n) {
                               self->m_idle = false;
                               // An idle timeout, the client closing, or a socket closed by
                               // stopping() all end the session here, with no answer.
                               if (ec) return self->closeSocket();
                               self->m_buffer.commit(n);
                               self->readHead();
                             });
  }

  void readHead() {
    // The head's timer starts only once the first bytes are in, so the idle wait and the head's
    // arrival are bounded separately.
    m_stream.expires_after(std::chrono::milliseconds(m_shared->limits.headTimeoutMs));
    http::async_read_header(
        m_stream, m_buffer, *m_parser,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == beast::error::timeout) return closeSocket();
    // body_limit can be reported while only the head has been read, so the head is still checked
    // like any other request before the refusal.
    if (ec == http::error::body_limit) return refuseOrTooLarge();
    // end_of_stream means the client closed cleanly; any other parse error, including a head over
    // HEADER_BYTE_LIMIT, is answered with 400.
    if (ec) return ec == http::error::end_of_stream ? closeSocket() : badRequest();
    const auto& req = m_parser->get();
    m_version = req.version();
    m_keepAlive = req.keep_alive();
    // Several Host fields are refused before allowed() runs, because allowed() looks only at the
    // first one.
    if (req.count(http::field::host) > 1) return badRequest();
    if (!allowed()) return forbidden();
    // The body timer starts before any 100 Continue is written, so that write also counts against
    // the body's time.
    m_stream.expires_after(std::chrono::milliseconds(m_shared->limits.bodyTimeoutMs));
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      // The interim status is written as raw bytes; `cont` rides in the handler so the buffer
      // outlives the write.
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

  // Continues the same parser from where the head stopped, so only the body remains to be read.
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
    // The byte limit only bounds bytes. For example, 1,000,001 one-byte characters pass the
    // 4,000,000-byte limit but are refused here by the character count.
    if (charCount(body) > BODY_CHARACTER_LIMIT) return tooLarge();

    Request request;
    request.method = std::string(req.method_string());
    const RequestTarget target = splitTarget(req.target());
    request.path = normalizeUrlPath(target.path);
    request.query = parseQuery(target.query);
    // Repeated fields are joined in arrival order under one lower-case name; for example, two
    // Accept fields "a" and "b" become "a, b".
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

  // Each check gets the raw first value of its field, or nullopt when the field is absent. The
  // Sec-Fetch-Site check applies only to "/api" and paths below it, after the same normalisation
  // that request.path gets.
  bool allowed() const {
    const auto& req = m_parser->get();
    auto field = [&](http::field f) -> std::optional<std::string_view> {
      const auto it = req.find(f);
      if (it == req.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    const int port = m_shared->port;
    if (!hostAllowed(field(http::field::host), port) || !originAllowed(field(http::field::origin), port))
      return false;
    const std::string path = normalizeUrlPath(splitTarget(req.target()).path);
    return !(path == "/api" || startsWith(path, "/api/")) ||
           fetchSiteAllowed(field(http::field::sec_fetch_site));
  }

  void forbidden() {
    // A refused request also ends the connection once its answer is written.
    m_keepAlive = false;
    replyJson(403, Json{{"error", "Forbidden: requests must come from this Tovo window"}});
  }

  void refuseOrTooLarge() {
    // The parse stopped inside the head stage, where m_version was never set, so it is taken now
    // so the answer uses the client's HTTP version.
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
    // Only the first answer for each request is written; m_answered is cleared again only after a
    // keep-alive write succeeds.
    if (m_answered) return;
    m_answered = true;
    // Uses the request's keep-alive, or false once stopping() or a refusal has cleared it; a false
    // value makes need_eof true after the write.
    res->keep_alive(m_keepAlive);
    for (const auto& [name, value] : safetyHeaders())
      res->set(name, value);
    // Sets Content-Length, or chunked encoding, from the body that was just filled in.
    res->prepare_payload();
    // Writes have no timer, so a slow reader holds the connection until its write completes or
    // fails.
    m_stream.expires_never();
    // `res` and `keep` are held by the handler, so the message and any bytes it spans live until
    // the write ends.
    http::async_write(m_stream, *res, [self = shared_from_this(), res, keep](beast::error_code ec, size_t) {
      if (ec) return self->closeSocket();
      if (res->need_eof()) return self->closeGracefully();
      self->m_answered = false;
      self->readHeader();
    });
  }

  void closeSocket() {
    beast::error_code ignored;
    m_stream.socket().close(ignored);
  }

  // Ends the connection without discarding what was sent: stop sending, then read (and drop)
  // whatever the client still sends until it closes or a few seconds pass. Closing with unread
  // input would reset the connection and could lose the answer on its way.
  void closeGracefully() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.expires_after(CLOSE_LINGER);
    drain();
  }

  // Repeats until a read fails, whether from the client's close or from the CLOSE_LINGER timer.
  // Bytes land in the 512-byte m_discard and are overwritten on each read.
  void drain() {
    m_stream.async_read_some(asio::buffer(m_discard),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->closeSocket();
                               self->drain();
                             });
  }

  beast::tcp_stream m_stream;
  ConnectionSlot m_slot;
  std::shared_ptr<SessionShared> m_shared;
  beast::flat_buffer m_buffer;
  std::optional<http::request_parser<http::string_body>> m_parser;
  bool m_idle = false; // waiting for the first bytes of a request
  bool m_stopping = false;
  // HTTP/1.1 is assumed until a head has been parsed, so early refusals are answered as 1.1.
  unsigned m_version = 11;
  bool m_keepAlive = false;
  bool m_answered = false;
  std::array<char, 512> m_discard{};
};

// take() hands out the session once and then empties m_session. Only the first reply method
// reaches the session, and an exchange not yet answered keeps the session alive.
class SessionExchange : public Exchange {
public:
  SessionExchange(Request request, std::shared_ptr<HttpSession> session)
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
    // A second call, or a call after any other reply, returns nullptr instead of a sink.
    if (!s) return nullptr;
    return s->openEvents(std::move(onClose));
  }

private:
  std::shared_ptr<HttpSession> take() { return std::exchange(m_session, nullptr); }
  std::shared_ptr<HttpSession> m_session;
};

// The handler may keep the exchange and answer later. If it throws, the answer is a 500 carrying
// the exception's message, unless it already replied, in which case take() finds nothing and
// nothing is written.
void HttpSession::dispatch(Request request) {
  auto exchange = std::make_shared<SessionExchange>(std::move(request), shared_from_this());
  try {
    m_shared->handler(exchange);
  } catch (const std::exception& e) {
    exchange->reply(500, Json{{"error", e.what()}});
  }
}

} // namespace

// The session must be owned by a shared_ptr before start(), because every step of it calls
// shared_from_this.
void startHttpSession(tcp::socket socket, std::shared_ptr<SessionShared> shared) {
  std::make_shared<HttpSession>(std::move(socket), std::move(shared))->start();
}

} // namespace tovo::server
