// Runs the real server in process on 127.0.0.1:0 for the length of a test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "config/config.hpp"
#include "server/server.hpp"

namespace ostrel::test {

// A configuration with every default, bound to an ephemeral loopback port.
inline Config loopback_config() {
  Config config;
  config.server.bind = "127.0.0.1:0";
  return config;
}

class TestServer {
public:
  explicit TestServer(Config config = loopback_config()) {
    auto server = server::Server::create(std::move(config));
    EXPECT_TRUE(server) << (server ? "" : server.error().debug());
    if (!server) return;
    server_ = std::make_unique<server::Server>(std::move(*server));
    auto running = server_->start();
    EXPECT_TRUE(running) << (running ? "" : running.error().debug());
    if (running) running_ = std::move(*running);
  }
  ~TestServer() {
    if (running_) running_->stop();
  }

  std::uint16_t port() const { return running_ ? running_->port() : 0; }
  const server::AppState& state() const { return server_->state(); }

private:
  std::unique_ptr<server::Server> server_;
  std::unique_ptr<server::RunningServer> running_;
};

}  // namespace ostrel::test
