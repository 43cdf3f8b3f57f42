/*
 * Parses the bind address, builds the application state with its HTTP client, and serves on a pool
 * of worker threads. Server::create checks the address and builds the client. start binds one
 * listening socket, gives each worker a duplicate of its descriptor, and then runs one thread per
 * io_context. Each worker's accept loop spawns serve_connection on its own context. run() blocks
 * in RunningServer::wait until a worker thread reports an exception through fail.
 */
#include "server/server.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "main/logging.hpp"
#include "server/connection.hpp"
#include "server/http_client.hpp"

namespace ostrel::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

std::string SocketAddress::to_string() const {
  return v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

Result<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  const std::string syntax = "invalid socket address syntax";
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  // A leading bracket means IPv6: the closing bracket must be followed directly by a colon, so
  // "[::1]" and "[::1]8080" are refused.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return syntax;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // Without brackets the last colon splits, so an unbracketed "::1:80" splits into "::1" and
    // "80" and then fails the IPv4 check below.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return syntax;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep the value below 100000 before the range check, so the digit loop
  // cannot overflow; "65536" passes the loop and is refused next.
  if (port.empty() || port.size() > 5) return syntax;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return syntax;
    value = value * 10 + unsigned(c - '0');
  }
  if (value > 65535) return syntax;

  const std::string h(host);
  // in6_addr is the larger of the two address forms, so the buffer fits either. Only the return
  // value of inet_pton is used, not the bytes.
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, h.c_str(), buf) != 1) return syntax;
  return SocketAddress{h, static_cast<std::uint16_t>(value), v6};
}

Res<Server> Server::create(Config config) {
  auto addr = parse_socket_address(config.server.bind);
  if (!addr)
    return Error(ConfigError::validation(fmt::format("Invalid bind address: {}", addr.error())));
  HttpClientSettings settings;
  // Clamped to a year so that the millisecond count cannot overflow.
  settings.total_timeout = std::chrono::seconds(
      std::min<std::uint64_t>(config.server.upstream_timeout_secs, 365ull * 24 * 3600));
  auto client = HttpClient::create(settings);
  if (!client) return Error(ConfigError::validation(client.error()));
  AppState state;
  state.config = std::move(config);
  state.http_client = std::move(*client);
  return Server(std::move(state), *addr);
}

namespace {

// Each worker thread runs its own io_context and owns the connections it
// accepts (and, with them, their outgoing calls), so a request never hops
// between threads. All workers accept on duplicates of one listening socket.
class Workers final : public RunningServer {
public:
  Workers(std::shared_ptr<const AppState> state, std::uint16_t port)
      : state_(std::move(state)), port_(port) {}

  ~Workers() override { stop(); }

  std::uint16_t port() const override { return port_; }

  Error wait() override {
    std::unique_lock lock(mu_);
    failed_cv_.wait(lock, [&] { return failure_.has_value(); });
    return *failure_;
  }

  void stop() override {
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
    contexts_.clear();
  }

  // Adds a worker accepting on `fd` (which it takes over).
  void add_worker(int fd, bool v6) {
    auto ctx = std::make_unique<net::io_context>(1);
    // The acceptor adopts the already listening descriptor. The protocol given must match that
    // socket's family, which is why v6 is passed in.
    tcp::acceptor acceptor(*ctx, v6 ? tcp::v6() : tcp::v4(), fd);
    net::co_spawn(*ctx, accept_loop(std::move(acceptor)), net::detached);
    contexts_.push_back(std::move(ctx));
  }

  void launch() {
    for (auto& ctx : contexts_) {
      // The thread captures a raw io_context pointer while contexts_ keeps ownership; stop() joins
      // the threads before it clears contexts_.
      threads_.emplace_back([this, ctx = ctx.get()] {
        try {
          ctx->run();
        } catch (const std::exception& e) {
          // An exception out of run() ends this worker's thread, and the error is stored for
          // wait() to return.
          fail(Error(IoError::other(fmt::format("Server error: {}", e.what()))));
        }
      });
    }
  }

private:
  net::awaitable<void> accept_loop(tcp::acceptor acceptor) {
    auto log = logging::logger("ostrel::server");
    // The acceptor's executor is the worker's own io_context, so accepted sockets and their
    // connection tasks stay on this thread.
    auto& ctx = static_cast<net::io_context&>(acceptor.get_executor().context());
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(ctx, nothrow);
      // An aborted accept ends the loop without logging.
      if (ec == net::error::operation_aborted) co_return;
      if (ec) {
        // Running out of descriptors or memory is transient: say so and go on.
        log->error("Failed to accept connection: {}", ec.message());
        // The 50 ms pause keeps a lasting failure from spinning the thread.
        net::steady_timer pause(ctx, std::chrono::milliseconds(50));
        co_await pause.async_wait(nothrow);
        continue;
      }
      // Disabling Nagle's algorithm lets small streamed chunks go out at once.
      socket.set_option(tcp::no_delay(true), ec);
      net::co_spawn(ctx, serve_connection(std::move(socket), state_),
                    [log](std::exception_ptr e) {
                      if (!e) return;
                      try {
                        std::rethrow_exception(e);
                      } catch (const std::exception& ex) {
                        log->error("Connection task failed: {}", ex.what());
                      }
                    });
    }
  }

  void fail(Error error) {
    std::lock_guard lock(mu_);
    // Only the first failure is kept; a later one only wakes the waiters again.
    if (!failure_) failure_ = std::move(error);
    failed_cv_.notify_all();
  }

  std::shared_ptr<const AppState> state_;
  std::uint16_t port_;
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable failed_cv_;
  std::optional<Error> failure_;
};

Error io_error(const boost::system::error_code& ec) {
  // System-category codes keep their errno value; codes of any other category keep only their
  // message text.
  if (ec.category() == boost::system::system_category()) return IoError::from_errno(ec.value());
  return IoError::other(ec.message());
}

}  // namespace

Res<std::unique_ptr<RunningServer>> Server::start() {
  logging::logger("ostrel::server")->info("Starting OSTREL proxy server on {}", addr_.to_string());

  net::io_context setup(1);
  boost::system::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address(addr_.ip, ec), addr_.port);
  if (ec) return io_error(ec);
  tcp::acceptor listener(setup);
  if (listener.open(endpoint.protocol(), ec); ec) return io_error(ec);
  // Set before bind, so a restart can bind the port while old connections linger in TIME_WAIT.
  listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (listener.bind(endpoint, ec); ec) return io_error(ec);
  if (listener.listen(net::socket_base::max_listen_connections, ec); ec) return io_error(ec);
  // Read back after bind, so a configured port 0 reports the port the system picked.
  const auto port = listener.local_endpoint(ec).port();
  if (ec) return io_error(ec);

  // The handlers' own copy of the state, shared by all requests.
  auto state = std::make_shared<const AppState>(state_);
  auto workers = std::make_unique<Workers>(std::move(state), port);
  // hardware_concurrency may return 0, hence at least one worker.
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) {
    // Each worker gets its own descriptor for the same listening socket, so all of them accept
    // from one queue. The original descriptor closes with listener when start returns.
    const int fd = ::dup(listener.native_handle());
    if (fd < 0) return Error(IoError::from_errno(errno));
    workers->add_worker(fd, addr_.v6);
  }
  // Threads start only once every worker has been added.
  workers->launch();
  return std::unique_ptr<RunningServer>(std::move(workers));
}

Error Server::run() {
  auto running = start();
  if (!running) return running.error();
  // wait() blocks until a worker fails, so run() returns only with that error.
  return (*running)->wait();
}

}  // namespace ostrel::server
