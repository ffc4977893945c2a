#pragma once

#include "server/http_server.hpp"
#include "server/session_set.hpp"
#include "server/small_file_cache.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <memory>

namespace tovo::server {

// What every connection of one server shares.
struct SessionShared {
  int port = 0;
  RequestHandler handler;
  HttpLimits limits;
  SmallFileCache files;
  // The connections being served, counted against the cap, and the sessions alive.
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<SessionSet> sessions = std::make_shared<SessionSet>();
};

// Serves requests on a new connection until it closes, or until an answer turns it into an
// event stream.
void startHttpSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<SessionShared> shared);

} // namespace tovo::server
