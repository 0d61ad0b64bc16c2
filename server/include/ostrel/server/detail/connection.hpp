#pragma once
// One HTTP connection served without the listener, for the fuzzing harness
// and tests that drive the connection code over a socket of their own.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "ostrel/server/http_server.hpp"

namespace ostrel::server::detail {

// Serves the requests arriving on `socket` with `router` exactly as `serve`
// serves an accepted connection (limits, time-outs, keep-alive, closing) and
// completes when the connection has ended. Any connected stream socket will
// do, a local socket pair included.
boost::asio::awaitable<void> serve_one_connection(boost::asio::ip::tcp::socket socket,
                                                  std::shared_ptr<const Router> router);

}  // namespace ostrel::server::detail
