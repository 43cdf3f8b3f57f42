/*
 * Checks in the background whether an upstream host accepts TCP connections, logs the outcome, and
 * derives the host:port to probe from a base URL. probe_upstream spawns probe detached. probe
 * splits the address at its last colon, then races connect against a steady_timer, so name
 * resolution and connecting share one deadline. connect resolves the host, connects, and drops the
 * socket without sending anything.
 */
#include "server/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "main/logging.hpp"

namespace ostrel::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// With this completion token an operation completes with an (error_code, result) tuple instead of
// throwing, so each failure is tested as a value.
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// Resolves and connects; the error of the last failed step, or success.
net::awaitable<boost::system::error_code> connect(std::string host, std::string port) {
  auto ex = co_await net::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, nothrow);
  if (rec) co_return rec;
  // An empty resolver result is turned into host_not_found, so it still reads as a failure.
  if (endpoints.empty()) co_return net::error::host_not_found;
  tcp::socket socket(ex);
  auto [cec, endpoint] = co_await net::async_connect(socket, endpoints, nothrow);
  co_return cec;  // the socket closes here, nothing sent or read
}

net::awaitable<void> probe(std::string address, std::chrono::milliseconds limit) {
  auto log = logging::logger("ostrel::server");
  auto ex = co_await net::this_coro::executor;
  net::steady_timer deadline(ex, limit);

  std::string host, port;
  // The last colon is used, so "[::1]:443" splits into "[::1]" and "443" before the brackets are
  // stripped. An address with no colon leaves host and port empty and is refused just below.
  const auto colon = address.rfind(':');
  if (colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || port.empty()) {
    log->error("TCP probe {} → unreachable: {}", address,
               boost::system::error_code(net::error::invalid_argument).message());
    co_return;
  }

  using namespace net::experimental::awaitable_operators;
  // The || operator completes with whichever side finishes first and cancels the other; index 1
  // means the timer fired first.
  auto outcome = co_await (connect(host, port) || deadline.async_wait(nothrow));
  if (outcome.index() == 1) {
    log->error("TCP probe {} → timed out (5s)", address);
    co_return;
  }
  const auto ec = std::get<0>(outcome);
  if (ec) log->error("TCP probe {} → unreachable: {}", address, ec.message());
  else log->info("TCP probe {} → reachable", address);
}

}  // namespace

void probe_upstream(const net::any_io_executor& ex, std::string address,
                    std::chrono::milliseconds limit) {
  net::co_spawn(ex, probe(std::move(address), limit), net::detached);
}

std::string probe_address(std::string_view url) {
  std::string_view host = url;
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.starts_with("http://")) host.remove_prefix(7);
  host = host.substr(0, host.find('/'));
  // A host that carries its own port is probed on that port.
  const auto colon = host.rfind(':');
  const auto bracket = host.rfind(']');
  // A colon counts as a port separator only after any closing bracket, so "[::1]" gets ":443"
  // appended while "[::1]:80" is kept as it is.
  const bool has_port = colon != std::string_view::npos &&
                        (bracket == std::string_view::npos || colon > bracket);
  if (has_port) return std::string(host);
  return std::string(host) + ":443";
}

}  // namespace ostrel::server
