// Server: the HTTP front. Server::create builds the shared state from the
// configuration; run() binds the listener and serves until serving fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error/error.hpp"
#include "server/app_state.hpp"

namespace ostrel::server {

// An IP socket address as written in `server.bind`.
struct SocketAddress {
  std::string ip;  // textual address without brackets
  std::uint16_t port = 0;
  bool v6 = false;

  // "127.0.0.1:8080" or "[::1]:8080".
  std::string to_string() const;
};

// Parses "a.b.c.d:port" or "[v6]:port"; host names are refused. On failure the
// error is the parser's text ("invalid socket address syntax").
Result<SocketAddress, std::string> parse_socket_address(std::string_view text);

class RunningServer;

class Server {
public:
  // Fails with Config(Validation("Invalid bind address: ...")) when
  // `server.bind` is not an IP socket address.
  static Res<Server> create(Config config);

  // Logs the start line, binds and serves; returns only with the error that
  // ended serving (Io kind). Never returns on success.
  Error run();

  // Like run(), but returns once the listener is bound and the workers serve.
  // For in-process use (tests): the caller stops the server.
  Res<std::unique_ptr<RunningServer>> start();

  const SocketAddress& addr() const { return addr_; }
  const AppState& state() const { return state_; }

private:
  Server(AppState state, SocketAddress addr) : state_(std::move(state)), addr_(std::move(addr)) {}

  AppState state_;
  SocketAddress addr_;
};

// A bound server whose workers serve on their own threads.
class RunningServer {
public:
  virtual ~RunningServer() = default;
  // The port actually bound (useful with port 0).
  virtual std::uint16_t port() const = 0;
  // Blocks until serving fails; returns that error.
  virtual Error wait() = 0;
  // Stops every worker and joins the threads. Open connections are dropped.
  virtual void stop() = 0;
};

}  // namespace ostrel::server
