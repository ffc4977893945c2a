#include "server/sse_session.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace tovo::server {

namespace {

// A client this far behind is cut off rather than buffered for; its browser reconnects and
// replays from the last frame it has.
constexpr size_t SSE_MAX_QUEUED_FRAMES = 2400;
constexpr size_t SSE_MAX_QUEUED_BYTES = 64 * 1024 * 1024;
// How long an ended stream waits for the client to close its side.
constexpr std::chrono::seconds CLOSE_LINGER{5};

class EventStreamSession : public Session,
                           public EventSink,
                           public std::enable_shared_from_this<EventStreamSession> {
public:
  EventStreamSession(tcp::socket socket, unsigned version, ConnectionSlot slot,
                     std::shared_ptr<SessionSet> sessions, std::function<void()> onClose)
      : Session(std::move(sessions)), m_stream(std::move(socket)), m_slot(std::move(slot)),
        m_chunked(version >= 11), m_head(http::status::ok, version), m_onClose(std::move(onClose)) {}

  void start() {
    // The names are spelled as given: browsers and proxies read them case-blind, and the stream
    // has always sent them in lower case.
    m_head.set("content-type", "text/event-stream");
    m_head.set("cache-control", "no-cache, no-transform");
    m_head.set("connection", "close");
    m_head.set("x-accel-buffering", "no");
    for (const auto& [name, value] : safetyHeaders())
      m_head.set(name, value);
    if (m_chunked) m_head.set("transfer-encoding", "chunked");
    m_headWriter.emplace(m_head);
    m_queue.push_back({Piece::Kind::head, nullptr});
    writeNext();
    watchForClose();
  }

  // --- Session ----------------------------------------------------------------------------
  void stopping() override { end(); }
  bool streaming() const override { return !m_closed && (m_writing || !m_queue.empty()); }

  // --- EventSink --------------------------------------------------------------------------
  void send(std::shared_ptr<const std::string> frame) override {
    if (m_closed || m_ending || !frame || frame->empty()) return;
    m_queuedBytes += frame->size();
    if (m_queue.size() >= SSE_MAX_QUEUED_FRAMES || m_queuedBytes > SSE_MAX_QUEUED_BYTES) return fail();
    m_queue.push_back({Piece::Kind::frame, std::move(frame)});
    if (!m_writing) writeNext();
  }

  bool closed() const override { return m_closed || m_ending; }

  void end() override {
    if (m_closed || m_ending) return;
    m_ending = true;
    if (m_chunked) m_queue.push_back({Piece::Kind::last, nullptr});
    if (!m_writing) writeNext();
  }

private:
  struct Piece {
    enum class Kind { head, frame, last } kind;
    std::shared_ptr<const std::string> frame;
  };

  // One piece at a time, in order: the head, each frame (a chunk of its own from HTTP/1.1) and
  // the last chunk.
  void writeNext() {
    if (m_closed) return;
    if (m_queue.empty()) {
      if (m_ending) closeGracefully(); // the close watch then sees the client's end
      return;
    }
    m_writing = true;
    const Piece& piece = m_queue.front();
    auto written = [self = shared_from_this()](beast::error_code ec, size_t) { self->onWritten(ec); };
    switch (piece.kind) {
    case Piece::Kind::head:
      return http::async_write_header(m_stream, *m_headWriter, std::move(written));
    case Piece::Kind::frame:
      if (m_chunked)
        return asio::async_write(m_stream, http::make_chunk(asio::buffer(*piece.frame)), std::move(written));
      return asio::async_write(m_stream, asio::buffer(*piece.frame), std::move(written));
    case Piece::Kind::last:
      return asio::async_write(m_stream, http::make_chunk_last(), std::move(written));
    }
  }

  void onWritten(beast::error_code ec) {
    m_writing = false;
    if (!m_queue.empty()) {
      if (m_queue.front().frame) m_queuedBytes -= m_queue.front().frame->size();
      m_queue.pop_front();
    }
    if (ec) return fail();
    writeNext();
  }

  // The client never sends anything on a stream: a read ends only when it goes.
  void watchForClose() {
    m_stream.async_read_some(asio::buffer(m_discard),
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                               if (ec) return self->fail();
                               self->watchForClose();
                             });
  }

  void fail() {
    if (m_closed) return;
    m_closed = true;
    beast::error_code ignored;
    m_stream.socket().close(ignored);
    m_queue.clear();
    m_queuedBytes = 0;
    if (auto onClose = std::move(m_onClose)) onClose();
  }

  // Stops sending and leaves the close to the client, or to the watch's time-out: closing with
  // unread input would reset the connection and could lose the stream's end on its way.
  void closeGracefully() {
    beast::error_code ignored;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    m_stream.expires_after(CLOSE_LINGER);
  }

  beast::tcp_stream m_stream;
  ConnectionSlot m_slot;
  bool m_chunked;
  http::response<http::empty_body> m_head;
  std::optional<http::response_serializer<http::empty_body>> m_headWriter;
  std::function<void()> m_onClose;
  std::deque<Piece> m_queue;
  size_t m_queuedBytes = 0;
  bool m_writing = false;
  bool m_ending = false;
  bool m_closed = false;
  std::array<char, 512> m_discard{};
};

} // namespace

std::shared_ptr<EventSink> startEventStream(tcp::socket socket, unsigned version, ConnectionSlot slot,
                                            std::shared_ptr<SessionSet> sessions,
                                            std::function<void()> onClose) {
  auto session = std::make_shared<EventStreamSession>(std::move(socket), version, std::move(slot),
                                                      std::move(sessions), std::move(onClose));
  session->start();
  return session;
}

} // namespace tovo::server
