// HTTP/2 with prior knowledge on the HTTP/1.1 listener, driven by the nghttp client.
#include "server/http2_connection.hpp"

#include "server/connection.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/scripted_peer.hpp"
#include "support/test_server.hpp"

namespace ostrel::server {
namespace {

using test::run_process;

// Checks that the server answers HTTP/2 requests from the nghttp command-line client. SetUp points
// the server's upstream URL at a fresh scripted peer under /v1 and then starts a TestServer. url()
// builds loopback URLs from the port that server chose. nghttp() runs the client and returns its
// output, which the tests search for status pseudo-headers, response headers and bodies.
class Http2Test : public ::testing::Test {
protected:
  // Declared before server_, so the peer exists when SetUp reads its URL and, since members are
  // destroyed in reverse order, it outlives the server.
  test::ScriptedPeer upstream_;
  std::unique_ptr<test::TestServer> server_;
  test::TempDir dir_;

  void SetUp() override {
    Config config = test::loopback_config();
    config.server.upstream_url = upstream_.url("/v1");
    server_ = std::make_unique<test::TestServer>(std::move(config));
  }

  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_->port(), path);
  }

  // Runs nghttp with the given arguments; returns what it printed.
  test::ProcessResult nghttp(std::vector<std::string> args) const {
    // The program path becomes the first argument, so the test needs nghttp installed at /usr/bin.
    args.insert(args.begin(), "/usr/bin/nghttp");
    test::ProcessOptions options;
    options.env["http_proxy"] = std::nullopt;
    return run_process(args, options);
  }
};

TEST_F(Http2Test, EndpointsAnswerOverHttp2) {
  // With -v nghttp prints the received headers, including the ":status" pseudo-header that the
  // checks below look for.
  auto r = nghttp({"-v", url("/health")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("access-control-allow-origin: *"), std::string::npos);
  EXPECT_NE(r.out.find(R"({"service":"ostrel","status":"healthy","version":"0.1.0"})"),
            std::string::npos);

  r = nghttp({"-v", url("/nowhere")});
  EXPECT_NE(r.out.find(":status: 404"), std::string::npos) << r.out;

  // Several requests on one connection, answered concurrently.
  r = nghttp({"-m", "8", url("/v1/models")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::size_t answers = 0;
  // The search restarts one byte past each hit, so every printed body is counted once.
  for (auto pos = r.out.find(R"("object":"list")"); pos != std::string::npos;
       pos = r.out.find(R"("object":"list")", pos + 1))
    ++answers;
  EXPECT_EQ(answers, 8u);
}

TEST_F(Http2Test, BodiesAreLimitedAndStreamsRelayed) {
  // The file is one byte over kMaxRequestBody, so the server must refuse it with 413 before
  // anything reaches the upstream.
  const auto big = dir_.write("big.json", std::string(kMaxRequestBody + 1, ' '));
  auto r = nghttp({"-v", "-d", big, "-H", "content-type: application/json",
                   url("/v1/chat/completions")});
  EXPECT_NE(r.out.find(":status: 413"), std::string::npos) << r.out;

  const std::string events = "data: {\"a\":1}\n\ndata: [DONE]\n\n";
  // Queues exactly one streaming answer on the peer; the relayed event text must appear unchanged
  // in nghttp's output.
  upstream_.push(test::Answer::sse({events}));
  const auto body = dir_.write(
      "chat.json",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"refactor"}],"stream":true})");
  r = nghttp({"-v", "-d", body, "-H", "content-type: application/json",
              url("/v1/chat/completions")});
  EXPECT_NE(r.out.find(":status: 200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(r.out.find(events), std::string::npos);
  EXPECT_EQ(upstream_.received().size(), 1u);
  // The server is new for each test, so a count of 1 after both requests shows that the refused
  // 413 request was not counted as processed.
  EXPECT_EQ(server_->state().requests_processed->get(), 1u);
}

}  // namespace
}  // namespace ostrel::server
