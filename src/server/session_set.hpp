#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <set>

namespace tovo::server {

// Counts a connection against the server's cap for as long as its owner lives. It moves with the
// connection when a request hands its socket on to an event stream.
class ConnectionSlot {
public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count) : m_count(std::move(count)) {
    ++*m_count;
  }
  ~ConnectionSlot() {
    if (m_count) --*m_count;
  }
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;

private:
  std::shared_ptr<std::atomic<std::size_t>> m_count;
};

class Session;
// The sessions alive, so that a stopping server can reach them. Event thread only.
using SessionSet = std::set<Session*>;

// A connection the server keeps track of while it lives: a plain HTTP session or an event stream.
class Session {
public:
  explicit Session(std::shared_ptr<SessionSet> all) : m_all(std::move(all)) { m_all->insert(this); }
  virtual ~Session() { m_all->erase(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The server is stopping: end what can end, close what waits.
  virtual void stopping() = 0;
  // Still sending what it has queued; a stopping server waits a little for these.
  virtual bool streaming() const = 0;

private:
  std::shared_ptr<SessionSet> m_all;
};

} // namespace tovo::server
