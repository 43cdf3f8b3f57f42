// One accepted client connection, served until it closes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "server/app_state.hpp"

namespace ostrel::server {

// Largest request body read: 2 MiB. One byte more is refused with 413.
inline constexpr std::size_t kMaxRequestBody = 2 * 1024 * 1024;

// Serves one connection: sniffs the first bytes for the HTTP/2 preface, then
// serves HTTP/1.1 requests (keep-alive) until the client closes or a protocol
// error ends the connection. Runs on the socket's executor and never throws.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const AppState> state);

}  // namespace ostrel::server
