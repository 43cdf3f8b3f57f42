// The proxy between a client and scripted loopback peers standing in for the
// upstream and the local model server: what each peer received and what the
// client got, for the bypass pass-through, the local pass-through and the
// routing between them.
#include "server/chat_completions.hpp"

#include <gtest/gtest.h>

#include "server/stats.hpp"
#include "support/raw_client.hpp"
#include "support/scripted_peer.hpp"
#include "support/proxy_fixture.hpp"
#include "support/test_server.hpp"

namespace ostrel::server {
namespace {

using test::Answer;
using test::make_request;
using test::RawClient;
using test::RawResponse;
using test::ScriptedPeer;
using test::TestServer;

// Used where a test builds the request itself with RawClient instead of going through the
// fixture's post helper.
constexpr std::string_view kChatPath = "/v1/chat/completions";
// The answer's usage gives 12 prompt and 5 completion tokens, so a booked request shows 12 input
// and 5 output tokens.
constexpr std::string_view kUsage200 =
    R"({"id":"x","object":"chat.completion","usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})";

// Builds a request with one user message. Extra is pasted right after the messages array, so it
// must start with a comma, as in R"(,"max_tokens":5)". Doubled braces are literal braces for fmt.
std::string chat_body(std::string_view model, std::string_view user_text,
                      std::string_view extra = "") {
  return fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}]{}}})", model,
                     user_text, extra);
}

using ProxyTest = test::ProxyFixture;

// The upstream receives the body with the unknown field dropped. Model, messages and temperature
// keep their order. Of the client's headers, only Authorization is forwarded; content-type is
// application/json.
TEST_F(ProxyTest, BypassRelaysTheAnswerAndSendsTheRequestAsRead) {
  start();
  upstream_.push(Answer::json(200, std::string(kUsage200)));
  const std::string body =
      R"({"unknown":{"a":[1,2]},"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"temperature":0.7})";
  // The bypass value is upper case here, and it still selects the pass-through.
  auto res = post(body, {{"Authorization", "Bearer sk-test"}, {"X-Ostrel-Bypass", "TRUE"},
                         {"X-Other", "not forwarded"}});

  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, kUsage200);
  EXPECT_EQ(res.header("content-type"), "application/json");
  const auto received = upstream_.received();
  ASSERT_EQ(received.size(), 1u);
  const auto& got = received[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/chat/completions");
  EXPECT_EQ(got.body,
            R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"temperature":0.7})");
  EXPECT_EQ(got.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_FALSE(got.header("x-other"));
  EXPECT_FALSE(got.header("x-ostrel-bypass"));
  EXPECT_TRUE(local_.received().empty());

  const auto s = stats();
  EXPECT_EQ(s.bypass_requests, 1u);
  EXPECT_EQ(s.remote_input_tokens, 12u);
  EXPECT_EQ(s.remote_output_tokens, 5u);
  // The gpt-4o entry carries the 12 input and 5 output tokens from kUsage200.
  EXPECT_EQ(s.per_model.at("gpt-4o"), (ModelStats{1, 12, 5, 0}));
  EXPECT_EQ(counted(), 1u);
}

// Authorization is kept only when every byte is tab or printable ASCII, so 0x7f, 0x80 and a
// carriage return give nullopt. An empty value is kept as an empty string. Bypass is true only for
// "true" in any letter case. Surrounding spaces, "1", "yes", an accented letter or an empty value
// all give false.
TEST(HeaderRulesTest, AuthorizationAndBypassValues) {
  struct Case {
    std::optional<std::string> authorization;
    std::optional<std::string> expected_authorization;
    std::optional<std::string> bypass;
    bool expected_bypass;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"Bearer k", "Bearer k", "true", true},
      {"", "", "TRUE", true},
      {"a\tb ~", "a\tb ~", "True", true},
      {"Bearer \x80k", std::nullopt, "1", false},
      {"Bearer \x7f", std::nullopt, "yes", false},
      {"Bearer\r", std::nullopt, " true", false},
      {"x", "x", "true ", false},
      {"x", "x", "tru\xc3\xa9", false},
      {"x", "x", "", false},
  };
  for (const auto& c : cases) {
    // value_or supplies a placeholder, so the trace also shows cases where a header is absent.
    SCOPED_TRACE(c.authorization.value_or("<none>") + " / " + c.bypass.value_or("<none>"));
    Headers headers;
    if (c.authorization) headers.add("Authorization", *c.authorization);
    if (c.bypass) headers.add("x-ostrel-bypass", *c.bypass);
    EXPECT_EQ(authorization_of(headers), c.expected_authorization);
    EXPECT_EQ(bypass_of(headers), c.expected_bypass);
  }
}

// Upstream error statuses are relayed with their bodies, and they still count as bypass requests.
TEST_F(ProxyTest, BypassRelaysErrorStatusesAndCountsThem) {
  start();
  const std::string rate_limited = R"({"error":{"message":"slow down","type":"rate_limit"}})";
  upstream_.push(Answer::json(429, rate_limited));
  auto res = post(chat_body("m1", "hi"), {{"x-ostrel-bypass", "true"}});
  EXPECT_EQ(res.status, 429u);
  EXPECT_EQ(res.body, rate_limited);
  EXPECT_EQ(res.header("content-type"), "application/json");

  // HTML and odd usage values pass through unchanged and count no tokens.
  Answer html = Answer::json(503, "<html>busy</html>");
  html.headers = {{"Content-Type", "text/html"}};
  upstream_.push(html);
  res = post(chat_body("m1", "hi"), {{"x-ostrel-bypass", "true"}});
  EXPECT_EQ(res.status, 503u);
  EXPECT_EQ(res.body, "<html>busy</html>");
  EXPECT_EQ(res.header("content-type"), "application/json");

  upstream_.push(Answer::json(200, R"({"usage":{"prompt_tokens":12.0,"completion_tokens":-3}})"));
  EXPECT_EQ(post(chat_body("m1", "hi"), {{"x-ostrel-bypass", "true"}}).status, 200u);

  const auto s = stats();
  // All three answers, including the 429 and the 503, count as bypass requests and as m1 requests.
  EXPECT_EQ(s.bypass_requests, 3u);
  EXPECT_EQ(s.remote_input_tokens + s.remote_output_tokens, 0u);
  EXPECT_EQ(s.per_model.at("m1").requests, 3u);
}

TEST_F(ProxyTest, BypassFailuresAreUpstreamErrorsAndBookNothing) {
  // A 1-second upstream time-out makes the stalled cases fail quickly.
  start([](Config& c) { c.server.upstream_timeout_secs = 1; });
  struct Case {
    std::string name;
    Answer answer;
    std::string message_prefix;
  };
  // The answer announces 1000 body bytes, sends a fragment, then resets the connection.
  Answer reset = Answer::json(200, R"({"partial":)");
  reset.content_length = 1000;
  reset.end = Answer::End::Reset;
  // The answer announces 100 bytes, sends 7, then closes cleanly.
  Answer short_body = Answer::json(200, R"({"a":1})");
  short_body.content_length = 100;
  short_body.end = Answer::End::Close;
  Answer stalled_head = Answer::json(200, "{}");
  stalled_head.head_gate = std::make_shared<test::Gate>();  // never opened: the time-out expires
  Answer stalled_body = Answer::json(200, "{}");
  // The head arrives but the first body part waits on a gate that never opens, so the read times
  // out.
  stalled_body.body[0].gate = std::make_shared<test::Gate>();
  // Only the stalled head fails while calling. The other three fail while reading the response
  // body.
  const Case cases[] = {
      {"reset mid-body", reset, "Upstream error: Failed to read upstream response: "},
      {"short body", short_body, "Upstream error: Failed to read upstream response: "},
      {"stalled head", stalled_head, "Upstream error: Failed to call upstream: "},
      {"stalled body", stalled_body, "Upstream error: Failed to read upstream response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.push(c.answer);
    auto res = post(chat_body("m", "hi"), {{"x-ostrel-bypass", "true"}});
    EXPECT_EQ(res.status, 502u);
    EXPECT_EQ(res.header("content-type"), "application/json");
    // The error body is JSON with code UPSTREAM_ERROR, and its message starts with the expected
    // prefix.
    EXPECT_NE(res.body.find(R"({"error":{"code":"UPSTREAM_ERROR","message":")" + c.message_prefix),
              std::string::npos)
        << res.body;
  }
  // Failed calls leave bypass_requests at 0, yet counted() still reaches 4, one for each case.
  EXPECT_EQ(stats().bypass_requests, 0u);
  EXPECT_EQ(counted(), 4u);
}

TEST_F(ProxyTest, UnreachableUpstreamAndBadUrlsAreUpstreamErrors) {
  // A port that refuses: bind one and close it again.
  std::uint16_t closed_port;
  {
    // The peer closes when this block ends, so its port number is left with nothing listening.
    ScriptedPeer gone;
    closed_port = gone.port();
  }
  start([&](Config& c) {
    c.server.upstream_url = fmt::format("http://127.0.0.1:{}/v1", closed_port);
    // An endpoint that is not a URL makes the second request, which names the local model, fail in
    // the local client.
    c.llm.endpoint = "not a url";
  });
  auto res = post(chat_body("m", "hi"), {{"x-ostrel-bypass", "true"}});
  EXPECT_EQ(res.status, 502u);
  EXPECT_NE(res.body.find("Upstream error: Failed to call upstream: error sending request for url"),
            std::string::npos)
      << res.body;
  // Naming the local model sends the request to the local endpoint, which fails here with its own
  // message.
  res = post(chat_body("qwen2-vl-7b-instruct-q4_k_m", "hi"));
  EXPECT_EQ(res.status, 502u);
  EXPECT_NE(res.body.find("Upstream error: Failed to call local LLM: "), std::string::npos)
      << res.body;
}

// A request that names the local model goes to the local peer rather than the upstream.
TEST_F(ProxyTest, LocalModelNamedByTheClientGoesThroughUnchanged) {
  start();
  local_.push(Answer::json(200, std::string(kUsage200)));
  const std::string body = chat_body("qwen2-vl-7b-instruct-q4_k_m",
                                     "explain this architecture in depth", R"(,"max_tokens":5)");
  auto res = post(body, {{"Authorization", "Bearer secret"}});
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, kUsage200);
  ASSERT_EQ(local_.received().size(), 1u);
  EXPECT_EQ(local_.received()[0].target, "/v1/chat/completions");
  // The body reaches the local peer byte for byte, with max_tokens kept.
  EXPECT_EQ(local_.received()[0].body, body);
  // The client's Authorization header is not forwarded to the local peer.
  EXPECT_FALSE(local_.received()[0].header("authorization")) << "no secret to the local model";
  EXPECT_TRUE(upstream_.received().empty());
  const auto s = stats();
  EXPECT_EQ(s.llm_requests, 1u);
  EXPECT_EQ(s.llm_input_tokens, 12u);
  EXPECT_EQ(s.llm_output_tokens, 5u);
}

// Local answers are relayed as they are, whatever their status or body.
TEST_F(ProxyTest, LocalAnswersAreRelayedWhateverTheirStatusOrType) {
  start();
  const std::string model = "qwen2-vl-7b-instruct-q4_k_m";
  local_.push(Answer::json(500, R"({"error":"boom"})"));
  auto res = post(chat_body(model, "hi"));
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, R"({"error":"boom"})");
  // The 500 with a JSON body is still booked as one local request.
  EXPECT_EQ(stats().llm_requests, 1u);

  Answer text = Answer::json(200, "plain words");
  text.headers = {{"Content-Type", "text/plain"}};
  local_.push(text);
  res = post(chat_body(model, "hi"));
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, "plain words");
  // The content type is application/json even though the local peer sent text/plain.
  EXPECT_EQ(res.header("content-type"), "application/json");
  // The count stays at 1 because the plain-text answer is not JSON and books nothing.
  EXPECT_EQ(stats().llm_requests, 1u) << "a body that is not JSON books nothing";
}

// A gpt-4o request asking a shell question is rerouted to the local model.
TEST_F(ProxyTest, FastRoutingSendsShellQuestionsToTheLocalModel) {
  start();
  local_.push(Answer::json(200, std::string(kUsage200)));
  auto res = post(chat_body("gpt-4o", "list the files in src", R"(,"temperature":0.5)"),
                  {{"Authorization", "Bearer k"}});
  EXPECT_EQ(res.status, 200u);
  ASSERT_EQ(local_.received().size(), 1u);
  // Only the model is replaced with the local one; the messages and temperature stay as sent.
  EXPECT_EQ(local_.received()[0].body,
            R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"list the files in src"}],"temperature":0.5})");
  EXPECT_FALSE(local_.received()[0].header("authorization"));
  // The booking goes under the local model's name, not under gpt-4o.
  EXPECT_EQ(stats().per_model.count("qwen2-vl-7b-instruct-q4_k_m"), 1u);
}

// Each case decides whether a gpt-4o request is rerouted locally. The threshold cases show the
// shell question classified at confidence 0.8: a threshold of 0.8 still routes it, 0.81 does not.
// A 20000-character user message with no system message exceeds the budget and stays remote. The
// same message behind a system message is still routed locally.
TEST_F(ProxyTest, FastRoutingRules) {
  struct Case {
    std::string name;
    std::function<void(Config&)> adjust;
    std::string body;
    bool local;
  };
  const std::string shell = chat_body("gpt-4o", "list the files in src");
  const std::string big_user = chat_body("gpt-4o", "list the files " + std::string(20000, 'x'));
  const std::string big_with_system = fmt::format(
      R"({{"model":"gpt-4o","messages":[{{"role":"system","content":"be brief"}},{{"role":"user","content":"list the files {}"}}]}})",
      std::string(20000, 'x'));
  const Case cases[] = {
      {"default", {}, shell, true},
      {"lower-case intent names match", [](Config& c) { c.routing.fast_local_intents = {"shell"}; },
       shell, true},
      {"no fast intents", [](Config& c) { c.routing.fast_local_intents = {}; }, shell, false},
      {"confidence equal to threshold", [](Config& c) { c.routing.confidence_threshold = 0.8f; },
       shell, true},
      {"confidence below threshold", [](Config& c) { c.routing.confidence_threshold = 0.81f; },
       shell, false},
      {"not a fast intent", {}, chat_body("gpt-4o", "refactor this module"), false},
      {"over budget without system message", {}, big_user, false},
      {"over budget keeps the system message", {}, big_with_system, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts the proxy with its own config adjustment; an empty adjust is the "default"
    // case.
    start(c.adjust);
    // An answer is pushed even for cases expected to stay remote. The outcome is read from the
    // growth of the local peer's received count.
    local_.push(Answer::json(200, "{}"));
    const auto before = local_.received().size();
    auto res = post(c.body);
    const bool went_local = local_.received().size() > before;
    EXPECT_EQ(went_local, c.local);
    // Until the full non-streaming path is served, its branch answers an error naming it.
    if (!c.local) {
      EXPECT_EQ(res.status, 500u);
      EXPECT_NE(res.body.find("non-streaming completion path"), std::string::npos);
    }
    // The upstream is never called, even for cases routed away from the local model, because that
    // branch answers with the 500.
    EXPECT_TRUE(upstream_.received().empty());
  }
}

TEST_F(ProxyTest, RejectedBodiesAreNotCounted) {
  start();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string prefix;
  };
  // A missing or non-JSON content type gives 415. A charset parameter is accepted. Broken JSON
  // gives 400. Role is case-sensitive, so "User" gives 422, and the message names the path
  // messages[0].role.
  const Case cases[] = {
      {"no content type", {}, chat_body("m", "hi"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", {{"Content-Type", "text/plain"}}, chat_body("m", "hi"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"malformed", {{"Content-Type", "application/json"}}, R"({"model":)", 400,
       "Failed to parse the request body as JSON: "},
      {"wrong role", {{"Content-Type", "application/json; charset=utf-8"}},
       R"({"model":"m","messages":[{"role":"User","content":"x"}]})", 422,
       "Failed to deserialize the JSON body into the target type: messages[0].role: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->port());
    client.send(make_request("POST", kChatPath, c.headers, c.body));
    auto res = client.read_response();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // rfind with position 0 only matches at the start, so this asserts that the body begins with
    // the prefix.
    EXPECT_EQ(res->body.rfind(c.prefix, 0), 0u) << res->body;
  }
  RawClient client(server_->port());
  // A body one byte over 2 MiB is refused with 413.
  client.send(make_request("POST", kChatPath, {{"Content-Type", "application/json"}},
                           std::string(2 * 1024 * 1024 + 1, ' ')));
  EXPECT_EQ(client.read_response()->status, 413u);
  // None of the rejected requests, including the oversized one, is counted.
  EXPECT_EQ(counted(), 0u);
}

TEST_F(ProxyTest, ClientLeavingCancelsTheOutgoingCall) {
  start();
  Answer never;
  // With this end, the peer never finishes its answer and keeps the connection open.
  never.end = Answer::End::Never;
  local_.push(never);
  {
    RawClient client(server_->port());
    client.send(make_request("POST", kChatPath, {{"Content-Type", "application/json"}},
                             chat_body("qwen2-vl-7b-instruct-q4_k_m", "hi")));
    // The test waits until the local peer holds the request, so the client leaves in the middle of
    // the call.
    ASSERT_TRUE(local_.wait_for_requests(1));
  }  // the client closes its connection here
  // The local peer must see its call abandoned once the client has gone.
  EXPECT_TRUE(local_.wait_for_abandoned(1)) << "the local call was not cancelled";
  // The server keeps serving.
  local_.push(Answer::json(200, "{}"));
  EXPECT_EQ(post(chat_body("qwen2-vl-7b-instruct-q4_k_m", "hi")).status, 200u);
  // The cancelled request counts too, so the total is 2.
  EXPECT_EQ(counted(), 2u);
}

// A streaming request takes the streaming path even with the bypass header set.
TEST_F(ProxyTest, BypassHasNoEffectOnStreamingRequests) {
  start();
  upstream_.push(Answer::sse({"data: [DONE]\n\n"}));
  auto res = post(chat_body("gpt-4o", "hi", R"(,"stream":true)"), {{"x-ostrel-bypass", "true"}});
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.header("content-type"), "text/event-stream");
  ASSERT_EQ(upstream_.received().size(), 1u);
  // The streaming path asks for usage; the pass-through would not have.
  EXPECT_NE(upstream_.received()[0].body.find(R"("stream_options":{"include_usage":true})"),
            std::string::npos);
  EXPECT_EQ(stats().bypass_requests, 0u);
  // The request is booked as a remote stream, not as a bypass.
  EXPECT_EQ(stats().remote_stream_requests, 1u);
}

TEST_F(ProxyTest, ConnectionsToPeersAreReused) {
  start();
  upstream_.push(Answer::json(200, "{}"));
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(post(chat_body("m", "hi"), {{"x-ostrel-bypass", "true"}}).status, 200u);
  EXPECT_EQ(upstream_.received().size(), 5u);
  // The peer's connection count must not exceed the hardware thread count, although five requests
  // were sent.
  EXPECT_LE(upstream_.connections(), std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace ostrel::server
