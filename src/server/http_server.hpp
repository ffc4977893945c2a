#pragma once

#include "core/json.hpp"
#include "server/http_rules.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tovo::server {

class EventLoop;

// An open server-sent-events response. Frames are queued and written in order; a client that
// falls too far behind is disconnected (its browser reconnects and replays from its last id).
class EventSink {
public:
  virtual ~EventSink() = default;
  virtual void send(std::shared_ptr<const std::string> frame) = 0;
  // Ends the response once the queued frames are written.
  virtual void end() = 0;
  // The client has gone (or was cut off); frames sent now are dropped.
  virtual bool closed() const = 0;
};

struct Request {
  std::string method;
  std::string path; // normalised
  QueryParams query;
  std::map<std::string, std::string> headers; // lower-case names
  std::string body;

  std::optional<std::string> header(const std::string& lowerName) const;
  std::optional<std::string> param(std::string_view name) const { return queryValue(query, name); }
};

// One request awaiting its answer. Only the first reply counts; answering after the client has
// gone does nothing.
class Exchange {
public:
  explicit Exchange(Request request) : m_request(std::move(request)) {}
  virtual ~Exchange() = default;
  const Request& request() const { return m_request; }

  virtual void reply(int status, const Json& body) = 0;
  // The same answer for a body already printed with dumpLine, shared rather than copied.
  virtual void replyPrinted(int status, std::shared_ptr<const std::string> json) = 0;
  // A plain text body without a content type.
  virtual void replyText(int status, const std::string& text) = 0;
  // 303 to `location`, setting one cookie.
  virtual void redirectSettingCookie(const std::string& location, const std::string& cookie) = 0;
  // 200 with the file's bytes streamed, `cache-control: no-store`.
  virtual void replyFile(const std::string& path, const std::string& contentType) = 0;
  // Sends the event-stream headers and hands the connection over; `onClose` runs once when the
  // client goes away.
  virtual std::shared_ptr<EventSink> openEventStream(std::function<void()> onClose) = 0;

private:
  Request m_request;
};

using RequestHandler = std::function<void(const std::shared_ptr<Exchange>&)>;

// What one client may hold of the server. A connection waiting for a request is closed after
// the idle time; once a request has begun, its head and then its body must each arrive within
// their time. An open event stream waits for nothing and has no time limit. Past the connection
// cap a new connection is answered 503 and closed.
struct HttpLimits {
  std::int64_t headTimeoutMs = 10000;
  std::int64_t bodyTimeoutMs = 10000;
  std::int64_t idleTimeoutMs = 30000;
  std::size_t maxConnections = 512;
};

// The text of the refusal past the connection cap.
inline constexpr const char* TOO_MANY_CONNECTIONS_TEXT =
    "Too many open connections to this Tovo window; try again shortly.";

// The listening socket and its connections, all on the event loop's thread.
class HttpServer {
public:
  HttpServer(EventLoop& eventLoop, RequestHandler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting; returns the bound port. Fails with the port-in-use message.
  int listen(const std::string& host, int port);
  // Stops accepting, ends every open event stream after the frames it has queued, closes idle
  // connections and lets an answer under way finish on a closing connection. `done` runs once the
  // event streams have gone, or after a few seconds.
  void stop(std::function<void()> done);

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

} // namespace tovo::server
