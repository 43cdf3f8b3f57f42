// HTTP/2 over cleartext with prior knowledge, on the same listener as HTTP/1.1.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "server/app_state.hpp"

namespace ostrel::server {

// Serves one HTTP/2 connection whose first bytes (`initial`, starting with the
// client preface) were already read. Each stream is one request, answered by
// the same routes as HTTP/1.1; a stream reset by the client cancels its answer.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string initial,
                                         std::shared_ptr<const AppState> state);

}  // namespace ostrel::server
