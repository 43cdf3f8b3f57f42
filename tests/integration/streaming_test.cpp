// Streaming requests through the proxy between scripted loopback peers: the
// bytes relayed, the request each peer received, the bookings and log lines.
#include "server/stream_completions.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/raw_client.hpp"
#include "support/scripted_peer.hpp"
#include "support/proxy_fixture.hpp"
#include "support/test_server.hpp"

namespace ostrel::server {
namespace {

using test::Answer;
using test::Gate;
using test::LogCapture;
using test::make_request;
using test::RawClient;
using test::RawResponse;
using test::ScriptedPeer;
using test::TestServer;

// Requests naming this model are sent to the local peer.
constexpr std::string_view kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

// The stream holds a role delta, two content deltas, a comment line and a usage event with 10
// prompt and 5 completion tokens. The usage event ends in CRLF CRLF rather than two line feeds. A
// final [DONE] closes the stream.
const std::vector<std::string> kEvents = {
    "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\n\n",
    "data: {\"choices\":[{\"delta\":{\"content\":\"lo \\u00e9\"}}]}\n\n",
    ": keep-alive comment\n\n",
    "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\r\n\r\n",
    "data: [DONE]\n\n",
};

// The concatenation is exactly the bytes the client must receive.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Builds a request with stream set to true. As with extra elsewhere, extra follows it and must
// start with a comma.
std::string stream_body(std::string_view model, std::string_view user_text,
                        std::string_view extra = "") {
  return fmt::format(
      R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}],"stream":true{}}})", model,
      user_text, extra);
}

// log_ collects the proxy's log lines so tests can count them or wait for them.
class StreamingTest : public test::ProxyFixture {
protected:
  LogCapture log_;
};

TEST_F(StreamingTest, RemoteStreamIsRelayedByteForByteAndItsUsageBooked) {
  start();
  upstream_.push(Answer::sse(kEvents));
  auto res = post(stream_body("gpt-4o", "refactor this module"), {{"Authorization", "Bearer k"}});

  EXPECT_EQ(res.status, 200u);
  // complete distinguishes a normally ended response from the cut-off ones in the reset and stall
  // tests.
  EXPECT_TRUE(res.complete);
  EXPECT_EQ(res.body, joined(kEvents));
  EXPECT_EQ(res.header("content-type"), "text/event-stream");
  EXPECT_EQ(res.header("cache-control"), "no-cache");
  EXPECT_EQ(res.header("x-accel-buffering"), "no");
  EXPECT_EQ(res.header("access-control-allow-origin"), "*");

  const auto got = upstream_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v1/chat/completions");
  EXPECT_EQ(got[0].header("authorization"), "Bearer k");
  // The proxy appends stream_options with include_usage true to the client's body.
  EXPECT_EQ(got[0].body,
            R"({"model":"gpt-4o","messages":[{"role":"user","content":"refactor this module"}],)"
            R"("stream":true,"stream_options":{"include_usage":true}})");

  const auto s = stats();
  EXPECT_EQ(s.remote_stream_requests, 1u);
  EXPECT_EQ(s.remote_stream_input_tokens, 10u);
  EXPECT_EQ(s.remote_stream_output_tokens, 5u);
  EXPECT_EQ(s.per_model.at("gpt-4o"), (ModelStats{0, 10, 5, 1}));
  // The completion log line may come after the client has its response, so the test waits for it
  // instead of counting.
  EXPECT_TRUE(log_.wait_for(fmt::format("Stream complete (model=gpt-4o elapsed=")));
  // The logged byte count equals the total length of the relayed events.
  EXPECT_EQ(log_.count(fmt::format("bytes={})", joined(kEvents).size())), 1u);
}

TEST_F(StreamingTest, ChunkBoundariesAnywhereGiveTheSameBookings) {
  start();
  const std::string events = joined(kEvents);
  // The byte offset where the usage event begins in the joined stream.
  const auto usage_at = events.find("data: {\"choices\":[],\"usage\"");
  // Split the stream at every byte of the usage line and around it.
  for (std::size_t cut = usage_at - 2; cut <= usage_at + 80; ++cut) {
    // Each answer arrives as two chunks, split at the cut.
    Answer a = Answer::sse({events.substr(0, cut), events.substr(cut)});
    upstream_.push(a);
    auto res = post(stream_body("gpt-4o", "refactor"));
    ASSERT_EQ(res.body, events) << cut;
  }
  // 83 is the number of cuts: 80 - (-2) + 1.
  const auto n = 83u;
  const auto s = stats();
  EXPECT_EQ(s.remote_stream_requests, n);
  EXPECT_EQ(s.remote_stream_input_tokens, 10u * n);
  EXPECT_EQ(s.remote_stream_output_tokens, 5u * n);
}

TEST_F(StreamingTest, ShellQuestionsStreamFromTheLocalModel) {
  start();
  local_.push(Answer::sse(kEvents));
  // Four messages, with the client asking for include_usage false.
  const std::string body = fmt::format(
      R"({{"model":"gpt-4o","messages":[{{"role":"system","content":"s"}},{{"role":"user","content":"old"}},{{"role":"assistant","content":"a"}},{{"role":"user","content":"list the files in src"}}],"stream":true,"stream_options":{{"include_usage":false}}}})");
  auto res = post(body, {{"Authorization", "Bearer secret"}});
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, joined(kEvents));
  ASSERT_EQ(local_.received().size(), 1u);
  const auto got = local_.received()[0];
  EXPECT_FALSE(got.header("authorization"));
  EXPECT_NE(got.body.find(R"("model":"qwen2-vl-7b-instruct-q4_k_m")"), std::string::npos);
  // The client's include_usage false is kept for the local call; only the remote request has it
  // set to true.
  EXPECT_NE(got.body.find(R"("stream_options":{"include_usage":false})"), std::string::npos);
  EXPECT_TRUE(upstream_.received().empty());
  // The routing log shows confidence 0.80 and all 4 of the 4 messages sent.
  EXPECT_EQ(log_.count("Fast routing: intent=SHELL conf=0.80 → local LLM, messages 4/4"), 1u);

  const auto s = stats();
  EXPECT_EQ(s.llm_stream_requests, 1u);
  EXPECT_EQ(s.llm_stream_input_tokens, 10u);
  EXPECT_EQ(s.llm_stream_output_tokens, 5u);
  // The tokens are booked under the local model's name.
  EXPECT_EQ(s.per_model.at(std::string(kLocalModel)), (ModelStats{0, 10, 5, 1}));
}

TEST_F(StreamingTest, NonSuccessAnswersAreRelayedAsEventStreams) {
  start();
  Answer unauthorized = Answer::sse({"{\"error\":\"bad key\"}"});
  unauthorized.status = 401;
  unauthorized.reason = "Unauthorized";
  upstream_.push(unauthorized);
  auto res = post(stream_body("gpt-4o", "refactor"));
  EXPECT_EQ(res.status, 401u);
  // The upstream 401 is relayed with the event-stream content type, not as JSON.
  EXPECT_EQ(res.header("content-type"), "text/event-stream");
  EXPECT_EQ(res.body, "{\"error\":\"bad key\"}");
  EXPECT_EQ(log_.count("Stream upstream returned non-2xx: 401 Unauthorized (model=gpt-4o local=false)"),
            1u);

  Answer failed = Answer::json(500, "{\"error\":\"boom\"}");
  local_.push(failed);
  res = post(stream_body(kLocalModel, "anything"));
  EXPECT_EQ(res.status, 500u);
  EXPECT_EQ(res.body, "{\"error\":\"boom\"}");
  EXPECT_EQ(log_.count(fmt::format(
                "Stream upstream returned non-2xx: 500 Internal Server Error (model={} local=true)",
                kLocalModel)),
            1u);
  // The upstream count is still the 1 from the first request, so a local 500 does not fall back.
  EXPECT_EQ(upstream_.received().size(), 1u) << "no fallback for a local 500";
}

// A local 400 whose body mentions the context size triggers the fallback. The upstream then gets
// the client's full messages.
TEST_F(StreamingTest, LocalContextOverflowFallsBackToTheUpstreamWithTheClientMessages) {
  start();
  local_.push(Answer::json(400, R"({"error":"the request exceeds the available context size"})"));
  upstream_.push(Answer::sse(kEvents));
  // Several messages, so that the local request is cut to the budget.
  const std::string body = fmt::format(
      R"({{"model":"gpt-4o","messages":[{{"role":"user","content":"{}"}},{{"role":"assistant","content":"ok"}},{{"role":"user","content":"list the files in src"}}],"stream":true}})",
      std::string(13000, 'x'));
  auto res = post(body, {{"Authorization", "Bearer k"}});
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.body, joined(kEvents));

  ASSERT_EQ(local_.received().size(), 1u);
  // No run of x's reaches the local peer, so the oversized message was dropped from the local
  // request.
  EXPECT_EQ(local_.received()[0].body.find("xxxx"), std::string::npos) << "local request is cut";
  const auto got = upstream_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("authorization"), "Bearer k");
  // The upstream gets every original message, with include_usage true added.
  EXPECT_EQ(got[0].body,
            fmt::format(R"({{"model":"gpt-4o","messages":[{{"role":"user","content":"{}"}},)"
                        R"({{"role":"assistant","content":"ok"}},{{"role":"user","content":"list the files in src"}}],)"
                        R"("stream":true,"stream_options":{{"include_usage":true}}}})",
                        std::string(13000, 'x')));
  EXPECT_EQ(log_.count("Context overflow — falling back to remote for model=gpt-4o"), 1u);

  const auto s = stats();
  // The request count stays local. The tokens from the upstream's usage go to the remote stream
  // tokens and to gpt-4o.
  EXPECT_EQ(s.llm_stream_requests, 1u) << "the booking stays local";
  EXPECT_EQ(s.remote_stream_requests, 0u);
  EXPECT_EQ(s.remote_stream_input_tokens, 10u);
  EXPECT_EQ(s.per_model.at("gpt-4o").input_tokens, 10u);
}

TEST_F(StreamingTest, LocalRefusalWithoutOverflowWordsIsReturnedAsIs) {
  start();
  // The byte 0xff is relayed raw to the client. In the log, it appears as the UTF-8 replacement
  // character.
  local_.push(Answer::json(400, "{\"error\":\"bad \xff grammar\"}"));
  auto res = post(stream_body(kLocalModel, "hi"));
  EXPECT_EQ(res.status, 400u);
  // A local 400 that is not a context overflow keeps the application/json content type.
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.body, "{\"error\":\"bad \xff grammar\"}");
  EXPECT_TRUE(upstream_.received().empty());
  EXPECT_EQ(log_.count(fmt::format("Local LLM 400 (model={}): {{\"error\":\"bad \xEF\xBF\xBD grammar\"}}",
                                   kLocalModel)),
            1u);
}

TEST_F(StreamingTest, SendFailuresAnswer502AndOnlyRemoteOnesStartAProbe) {
  std::uint16_t closed_port;
  {
    ScriptedPeer gone;
    closed_port = gone.port();
  }
  start([&](Config& c) {
    c.server.upstream_url = fmt::format("http://127.0.0.1:{}/v1", closed_port);
    // The upstream URL and the local endpoint both point at the port that was just closed.
    c.llm.endpoint = fmt::format("http://127.0.0.1:{}/v1/chat/completions", closed_port);
  });
  auto res = post(stream_body(kLocalModel, "hi"));
  EXPECT_EQ(res.status, 502u);
  // The local failure also answers with the "Failed to call upstream" message.
  EXPECT_NE(res.body.find("Upstream error: Failed to call upstream: "), std::string::npos);
  EXPECT_EQ(log_.count("Local LLM stream failed (model=qwen2-vl-7b-instruct-q4_k_m"), 1u);

  res = post(stream_body("gpt-4o", "refactor"));
  EXPECT_EQ(res.status, 502u);
  EXPECT_EQ(log_.count("Stream connect failed (model=gpt-4o"), 1u);
  // Of the failure flags, only connect is set.
  EXPECT_EQ(log_.count("connect=true timeout=false body=false decode=false"), 1u);
  const std::string probe = fmt::format("TCP probe 127.0.0.1:{} → unreachable: ", closed_port);
  EXPECT_TRUE(log_.wait_for(probe));
  // Exactly one TCP probe is logged, and it comes from the remote failure.
  EXPECT_EQ(log_.count("TCP probe"), 1u) << "only the remote failure probes";
  // Both failed requests are still counted.
  EXPECT_EQ(stats().remote_stream_requests, 1u);
  EXPECT_EQ(stats().llm_stream_requests, 1u);
}

TEST_F(StreamingTest, ResetMidStreamCutsTheClientOffAndCountsAnError) {
  start();
  Answer reset = Answer::sse({kEvents[0], kEvents[1], kEvents[2]});
  reset.end = Answer::End::Reset;
  upstream_.push(reset);
  auto res = post(stream_body("gpt-4o", "refactor"));
  // The status was already sent before the reset, so the client sees 200 with a cut-off body.
  EXPECT_EQ(res.status, 200u);
  EXPECT_FALSE(res.complete);
  EXPECT_EQ(res.body, kEvents[0] + kEvents[1] + kEvents[2]);
  EXPECT_TRUE(log_.wait_for("Stream mid-response disconnect (model=gpt-4o"));
  EXPECT_EQ(stats().stream_mid_errors, 1u);
  // A broken stream gets a mid-response log line and an error count, but no completion line.
  EXPECT_EQ(log_.count("Stream complete"), 0u);
}

TEST_F(StreamingTest, StallPastTheTimeOutCutsTheStream) {
  start([](Config& c) { c.server.upstream_timeout_secs = 1; });
  Answer stalled = Answer::sse({kEvents[0], kEvents[1]});
  // The second event waits on a gate that never opens, so only the first is relayed before the
  // 1-second time-out.
  stalled.body[1].gate = std::make_shared<Gate>();  // never opened
  upstream_.push(stalled);
  auto res = post(stream_body("gpt-4o", "refactor"));
  EXPECT_EQ(res.status, 200u);
  EXPECT_FALSE(res.complete);
  EXPECT_EQ(res.body, kEvents[0]);
  EXPECT_TRUE(log_.wait_for("timeout=true"));
  EXPECT_EQ(stats().stream_mid_errors, 1u);
}

TEST_F(StreamingTest, ClientLeavingAtAnyStageReleasesTheStreamSilently) {
  start();
  struct Case {
    std::string name;
    bool gate_head;
    bool read_head;
  };
  const Case cases[] = {
      {"before the head", true, false},
      {"after the head", false, true},
  };
  std::size_t abandoned = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Answer::sse({kEvents[0], kEvents[4]});
    auto gate = std::make_shared<Gate>();
    // The gate stalls either the upstream's head or the usage event. Either way, the client leaves
    // while the upstream call is still open.
    if (c.gate_head) a.head_gate = gate;
    else a.body[1].gate = gate;  // the usage event never comes before the client leaves
    upstream_.push(a);
    const auto before = upstream_.received().size();
    {
      RawClient client(server_->port());
      client.send(make_request("POST", "/v1/chat/completions",
                               {{"Content-Type", "application/json"}},
                               stream_body("gpt-4o", "refactor")));
      if (c.read_head) {
        auto head = client.read_response(/*head_only=*/true);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200u);
      } else {
        // received() accumulates across cases, so the test waits for one more request than before.
        ASSERT_TRUE(upstream_.wait_for_requests(before + 1));
      }
    }
    // The abandoned count accumulates too, so it rises by one per case.
    EXPECT_TRUE(upstream_.wait_for_abandoned(++abandoned)) << "the upstream call was not released";
  }
  const auto s = stats();
  // Both calls count as requests, but without tokens, errors or log lines.
  EXPECT_EQ(s.remote_stream_requests, 2u);
  EXPECT_EQ(s.remote_stream_input_tokens, 0u);
  EXPECT_EQ(s.stream_mid_errors, 0u);
  EXPECT_EQ(log_.count("Stream complete"), 0u);
  EXPECT_EQ(log_.count("Stream mid-response"), 0u);
}

TEST_F(StreamingTest, ASlowReaderSlowsTheAnsweringServer) {
  start();
  // 64 MiB of events: more than the socket buffers on both sides and the
  // relay's own buffer can hold together.
  const std::string event = "data: " + std::string(64 * 1024 - 8, 'x') + "\n\n";
  upstream_.push(Answer::sse(std::vector<std::string>(1024, event)));
  RawClient client(server_->port());
  ASSERT_TRUE(client.send(make_request("POST", "/v1/chat/completions",
                                       {{"Content-Type", "application/json"}},
                                       stream_body("gpt-4o", "refactor"))));
  auto head = client.read_response(/*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  // While the client reads nothing, the upstream cannot write its whole answer.
  EXPECT_FALSE(upstream_.wait_for_completed(1, 2000));
  // Once the client reads, the rest flows.
  EXPECT_GT(client.read_until_suffix("0\r\n\r\n"), 1024u * event.size());
  EXPECT_TRUE(upstream_.wait_for_completed(1));
  // The logged byte count must equal 1024 events of 64 KiB each.
  EXPECT_TRUE(log_.wait_for(fmt::format("bytes={})", 1024 * event.size())));
}

TEST_F(StreamingTest, OddEventStreamsPassThroughUnchanged) {
  start();
  const std::vector<std::string> odd = {
      std::string(1024 * 1024, 'z'),  // a megabyte without a line feed
      "\ndata: {\"bad\":\"\xc3\x28\"}\n\n",  // invalid UTF-8 inside an event
      "data: {\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":4}}\n\n",
  };
  upstream_.push(Answer::sse(odd));
  auto res = post(stream_body("gpt-4o", "refactor"));
  EXPECT_EQ(res.body, joined(odd));
  EXPECT_EQ(stats().remote_stream_input_tokens, 3u);
}

}  // namespace
}  // namespace ostrel::server
