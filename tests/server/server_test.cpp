/*
 * Tests the HTTP/1.1 side of Server: socket address parsing, errors from Server::create and start,
 * routing of /health, /v1/models, OPTIONS and unknown paths, keep-alive and pipelining, the body
 * limit, Expect: 100-continue, malformed input, stalled clients and HTTP/1.0. The ServerTest
 * fixture starts one TestServer per test. roundtrip opens a new RawClient for each call, sends raw
 * bytes and reads one response. On failure it returns an empty RawResponse, so the checks that
 * follow fail instead of crashing.
 */
#include "server/server.hpp"

#include <gtest/gtest.h>

#include "server/connection.hpp"
#include "support/raw_client.hpp"
#include "support/test_server.hpp"

namespace ostrel::server {
namespace {

using test::make_request;
using test::RawClient;
using test::TestServer;

// The Vary value the server is expected to send on every response, naming the request headers that
// CORS answers depend on.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Only numeric IPv4 or bracketed IPv6 literals with an explicit port from 0 to 65535 are accepted.
// Host names, a missing or out-of-range port, and an unbracketed IPv6 address all fail with the
// same message.
TEST(SocketAddressTest, ParsesIpAddressesOnly) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view written;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1:8080"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"[::1]:8080", true, "[::1]:8080"},
      {"localhost:8080", false, ""},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:", false, ""},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1:-1", false, ""},
      {"::1:8080", false, ""},
      {"[::1]", false, ""},
      {"[::1]8080", false, ""},
      {"1.2.3:80", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto addr = parse_socket_address(c.text);
    ASSERT_EQ(addr.has_value(), c.ok);
    if (c.ok) EXPECT_EQ(addr->to_string(), c.written);
    else EXPECT_EQ(addr.error(), "invalid socket address syntax");
  }
}

TEST(ServerCreateTest, BadBindAddressIsAConfigValidationError) {
  Config config;
  config.server.bind = "localhost:8080";
  // The bad address is caught during create, and the parser's message is wrapped as a
  // configuration validation error.
  auto server = Server::create(config);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().debug(),
            R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  EXPECT_EQ(server.error().display(),
            "Configuration error: Invalid configuration: Invalid bind address: invalid socket "
            "address syntax");
}

TEST(ServerCreateTest, BindingAnAddressInUseIsAnIoError) {
  TestServer first;
  Config config;
  config.server.bind = "127.0.0.1:" + std::to_string(first.port());
  // Creation succeeds because binding happens in start(), so an address that is already taken only
  // shows up there, as an Io error.
  auto server = Server::create(config);
  ASSERT_TRUE(server);
  auto running = server->start();
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().kind(), ErrorKind::Io);
  EXPECT_NE(running.error().debug().find("Address already in use"), std::string::npos);
}

class ServerTest : public ::testing::Test {
protected:
  TestServer server_;

  test::RawResponse roundtrip(std::string_view request) {
    RawClient client(server_.port());
    EXPECT_TRUE(client.send(request));
    auto res = client.read_response();
    EXPECT_TRUE(res);
    // Returns an empty response when reading fails; EXPECT_TRUE above has already recorded the
    // failure.
    return res.value_or(test::RawResponse{});
  }
};

TEST_F(ServerTest, HealthAnswersEveryMethod) {
  for (const char* method : {"GET", "POST", "DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    auto res = roundtrip(make_request(method, "/health"));
    EXPECT_EQ(res.status, 200u);
    EXPECT_EQ(res.body, R"({"service":"ostrel","status":"healthy","version":"0.1.0"})");
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.header("access-control-allow-origin"), "*");
    EXPECT_EQ(res.header("vary"), kVary);
  }
}

// Neither the query string nor the POST body changes the fixed model list.
TEST_F(ServerTest, ModelsNamesTheLocalModelEvenForPostWithBody) {
  auto res = roundtrip(make_request("POST", "/v1/models?x=1", {{"Content-Type", "application/json"}},
                                    R"({"anything":true})"));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body,
            R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model",)"
            R"("owned_by":"ostrel"}],"object":"list"})");
}

TEST_F(ServerTest, OptionsIsAnsweredByTheCorsLayerOnAnyPath) {
  // OPTIONS gets the same preflight answer on a routed path and on an unknown one, whether or not
  // preflight headers are sent.
  for (const char* path : {"/v1/chat/completions", "/nowhere"}) {
    for (bool with_cors_headers : {false, true}) {
      SCOPED_TRACE(std::string(path) + (with_cors_headers ? " with" : " without"));
      std::vector<std::pair<std::string, std::string>> headers;
      if (with_cors_headers)
        headers = {{"Origin", "http://example.test"},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "authorization"}};
      auto res = roundtrip(make_request("OPTIONS", path, headers));
      EXPECT_EQ(res.status, 200u);
      EXPECT_EQ(res.body, "");
      EXPECT_EQ(res.header("access-control-allow-origin"), "*");
      EXPECT_EQ(res.header("access-control-allow-methods"), "GET,POST,OPTIONS");
      EXPECT_EQ(res.header("access-control-allow-headers"), "*");
      EXPECT_EQ(res.header("vary"), kVary);
    }
  }
}

TEST_F(ServerTest, UnknownPathIsAnEmpty404WithCorsHeader) {
  // Paths must match exactly: a trailing slash, an extra segment or a longer name all give 404.
  for (const char* path : {"/", "/health/", "/v1/models/x", "/stats2"}) {
    SCOPED_TRACE(path);
    auto res = roundtrip(make_request("GET", path));
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.header("access-control-allow-origin"), "*");
  }
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  RawClient client(server_.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(make_request("GET", "/health")));
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
  }
  // Pipelined requests are answered in order.
  ASSERT_TRUE(client.send(make_request("GET", "/health") + make_request("GET", "/missing")));
  EXPECT_EQ(client.read_response()->status, 200u);
  EXPECT_EQ(client.read_response()->status, 404u);
  // "Connection: close" is honoured.
  ASSERT_TRUE(client.send(make_request("GET", "/health", {{"Connection", "close"}})));
  EXPECT_EQ(client.read_response()->status, 200u);
  EXPECT_TRUE(client.peer_closed());
}

// Assuming the 2 MiB in the test name, kMaxRequestBody is 2097152; exactly that many bytes is
// accepted, and one more gives 413 and a closed connection.
TEST_F(ServerTest, BodyLimitIsTwoMebibytes) {
  const std::string at_limit(kMaxRequestBody, 'a');
  const std::string over_limit(kMaxRequestBody + 1, 'a');
  {
    auto res = roundtrip(make_request("POST", "/health", {}, at_limit));
    EXPECT_EQ(res.status, 200u);
  }
  {
    RawClient client(server_.port());
    client.send(make_request("POST", "/health", {}, over_limit));
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413u);
    EXPECT_TRUE(client.peer_closed());
  }
  // Chunked bodies are held to the same limit, counted after decoding.
  auto chunked = [](const std::string& body) {
    std::string req = "POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t off = 0; off < body.size(); off += 100000) {
      const auto n = std::min<std::size_t>(100000, body.size() - off);
      req += fmt::format("{:x}\r\n", n);
      req.append(body, off, n);
      req += "\r\n";
    }
    return req + "0\r\n\r\n";
  };
  EXPECT_EQ(roundtrip(chunked(at_limit)).status, 200u);
  EXPECT_EQ(roundtrip(chunked(over_limit)).status, 413u);
}

TEST_F(ServerTest, ExpectContinueIsAnswered) {
  RawClient client(server_.port());
  const std::string body = R"({"a":1})";
  // The server must send a 100 interim response after the head and before the body is sent.
  ASSERT_TRUE(client.send("POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  auto interim = client.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  ASSERT_TRUE(client.send(body));
  auto res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);

  // Over the limit: refused at once, no 100 Continue.
  ASSERT_TRUE(client.send("POST /health HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Content-Length: 2097153\r\n\r\n"));
  res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413u);
}

TEST_F(ServerTest, BadInputGetsAnAnswerAndTheServerKeepsServing) {
  struct Case {
    std::string_view name;
    std::string request;
    unsigned status;  // 0: the connection is just closed
  };
  const Case cases[] = {
      {"garbage", "this is not http\r\n\r\n", 400},
      {"bad content length", "POST /health HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
      {"bad chunk", "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"huge header", "GET /health HTTP/1.1\r\nX-Big: " + std::string(70000, 'x') + "\r\n\r\n", 431},
      {"truncated head", "GET /health HTTP/1.1\r\nHost", 0},
      {"truncated body", "POST /health HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_.port());
    ASSERT_TRUE(client.send(c.request));
    if (c.status == 0) {
      // Closing the sending side tells the server no more bytes will come, so it sees an
      // incomplete message and closes without answering.
      client.shutdown_send();
      EXPECT_FALSE(client.read_response());
    } else {
      auto res = client.read_response();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status);
    }
    EXPECT_TRUE(client.peer_closed());
  }
  // After all the broken connections, a normal request must still succeed.
  EXPECT_EQ(roundtrip(make_request("GET", "/health")).status, 200u);
}

TEST_F(ServerTest, StalledClientsDoNotBlockOthers) {
  // Clients that never finish their head or their body hold their own
  // connection only.
  std::vector<std::unique_ptr<RawClient>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(std::make_unique<RawClient>(server_.port()));
    // Odd clients stop inside the head; even ones declare 5 body bytes but send 2.
    stalled.back()->send(i % 2 ? "GET /health HTTP/1.1\r\nHo"
                               : "POST /health HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
  }
  EXPECT_EQ(roundtrip(make_request("GET", "/health")).status, 200u);
}

TEST_F(ServerTest, Http10ClientsGetAnAnswerAndAClose) {
  RawClient client(server_.port());
  ASSERT_TRUE(client.send("GET /health HTTP/1.0\r\n\r\n"));
  // An HTTP/1.0 request without keep-alive gets its answer, then the connection is closed.
  auto res = client.read_response();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_TRUE(client.peer_closed());
}

}  // namespace
}  // namespace ostrel::server
