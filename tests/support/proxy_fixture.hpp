// A test with the real server between a client and two scripted peers, one
// standing in for the upstream and one for the local model server.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "server/stats.hpp"
#include "support/raw_client.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_server.hpp"

namespace ostrel::test {

class ProxyFixture : public ::testing::Test {
protected:
  ScriptedPeer upstream_;
  ScriptedPeer local_;
  std::unique_ptr<TestServer> server_;

  // (Re)starts the server pointed at the two peers; `adjust` may change the rest.
  void start(const std::function<void(Config&)>& adjust = {}) {
    Config config = loopback_config();
    config.server.upstream_url = upstream_.url("/v1");
    config.llm.endpoint = local_.url("/v1/chat/completions");
    if (adjust) adjust(config);
    server_ = std::make_unique<TestServer>(std::move(config));
  }

  // POSTs a JSON body to /v1/chat/completions on a new connection.
  RawResponse post(std::string_view body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.insert(headers.begin(), {"Content-Type", "application/json"});
    RawClient client(server_->port());
    EXPECT_TRUE(client.send(make_request("POST", "/v1/chat/completions", headers, body)));
    auto res = client.read_response();
    EXPECT_TRUE(res) << "no answer";
    return res.value_or(RawResponse{});
  }

  server::Stats stats() const { return server_->state().stats->snapshot(); }
  std::uint64_t counted() const { return server_->state().requests_processed->get(); }
};

}  // namespace ostrel::test
