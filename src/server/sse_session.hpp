#pragma once

#include "server/http_server.hpp"
#include "server/session_set.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>

namespace tovo::server {

// Takes over a connection whose request asked for an event stream: sends the stream's head for
// the request's HTTP `version` (chunked from 1.1, plain until the close for 1.0) and then each
// frame sent to the returned sink. `onClose` runs once when the client goes away or is cut off.
std::shared_ptr<EventSink> startEventStream(boost::asio::ip::tcp::socket socket, unsigned version,
                                            ConnectionSlot slot, std::shared_ptr<SessionSet> sessions,
                                            std::function<void()> onClose);

} // namespace tovo::server
