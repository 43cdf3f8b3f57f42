/*
 * Serves a chat-completion request that asks for streaming: picks the configured local model or
 * the upstream, books the stream in the statistics, posts the request and wraps the answer's body
 * in an SseTapStream. A request not naming the local model moves to it when the fast classifier's
 * intent qualifies and truncate_for_local keeps at least one message. A local 400 whose text
 * mentions "exceed" or "context" is retried once at the upstream with the client's original
 * messages and name. send_reply then writes either a whole response or the event-stream head and
 * each chunk to the sink.
 */
#include "server/stream_completions.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "intent/fast_classifier.hpp"
#include "main/logging.hpp"
#include "server/fast_routing.hpp"
#include "server/http_client.hpp"
#include "server/local_budget.hpp"
#include "server/probe.hpp"
#include "types/chat_json.hpp"
#include "types/utf8.hpp"

namespace ostrel::server {

namespace net = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t body_size_estimate(const ChatCompletionRequest& request) {
  std::uint64_t total = 0;
  // Sums the text bytes of every message's content (parts joined by "\n"), ignoring images and
  // tool calls; used only in the log, e.g. "hi" and "hello" give 7.
  for (const auto& m : request.messages) total += m.content.text_content().size();
  return total;
}

EventStreamReply tapped(std::unique_ptr<ResponseStream> answer, const AppState& state,
                        std::string model, bool local) {
  // The status is read before the answer is moved into the tap.
  const unsigned status = answer->head().status;
  return {status, std::make_unique<SseTapStream>(std::move(answer), state.stats, std::move(model),
                                                 local)};
}

}  // namespace

net::awaitable<Res<Reply>> stream_chat_completions(const AppState& state,
                                                   ChatCompletionRequest request,
                                                   std::optional<std::string> authorization) {
  const auto& config = state.config;
  auto log = logging::logger("ostrel::server");
  // label keeps the client-side name for logs, statistics and the fallback even after
  // request.model is rewritten to the local model.
  const std::string label = modified_model_name(request.model);
  // A copy taken before truncation, so the overflow fallback can send the client's messages whole.
  const std::vector<ChatMessage> client_messages = request.messages;

  const auto classification = intent::FastClassifier::classify_fast(request.messages);
  // Fast routing is tried only when the client did not already name the local model and some fast
  // intents are configured.
  if (request.model != config.llm.model && !config.routing.fast_local_intents.empty()) {
    const auto intent_name = classification.intent.as_str();
    if (fast_local_eligible(config.routing, classification)) {
      // The budget is three quarters of the local context, computed in integers, e.g. 8192 gives
      // 6144.
      auto kept = truncate_for_local(request.messages, config.llm.max_context * 3 / 4);
      if (!kept.empty()) {
        log->info("Fast routing: intent={} conf={:.2f} → local LLM, messages {}/{}", intent_name,
                  classification.confidence, kept.size(), client_messages.size());
        request.messages = std::move(kept);
        request.model = config.llm.model;
      } else {
        log->info(
            "Fast routing: intent={} conf={:.2f} — all {} messages exceed local budget, falling "
            "back to remote",
            intent_name, classification.confidence, client_messages.size());
      }
    }
  }
  // Decided after routing, so a rewritten request is treated as local from here on.
  const bool local = request.model == config.llm.model;

  // Booked before sending, so that failed streams count too.
  state.stats->write([&](Stats& s) {
    // Local streams are booked under the local model's name, upstream ones under label.
    if (local) s.record_llm_stream(config.llm.model);
    else s.record_stream(label);
  });

  const auto start = Clock::now();
  const std::string remote_url = config.server.upstream_url + "/chat/completions";
  // Without client stream_options, include_usage is set to true; a client's explicit value is
  // kept.
  if (!request.stream_options) request.stream_options = StreamOptions{true};
  const std::uint64_t body_bytes = body_size_estimate(request);

  // The local endpoint is used as configured; the upstream gets "/chat/completions" appended.
  OutgoingRequest out{local ? config.llm.endpoint : remote_url, {}, to_json(request)};
  // The client's authorization goes only to the upstream.
  if (!local && authorization) out.headers.add("authorization", *authorization);
  auto answer = co_await state.http_client->post(std::move(out));

  if (!answer) {
    const HttpError& e = answer.error();
    // A cancelled call returns at once, without logging or probing.
    if (e.kind == HttpError::Kind::Cancelled) co_return upstream_error("Failed to call upstream: {}", e.message);
    if (local) {
      log->error("Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                 label, seconds_since(start), e.is_connect, e.is_timeout, error_chain(e));
    } else {
      log->error(
          "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} "
          "body={} decode={}): {} | debug: {}",
          label, seconds_since(start), body_bytes, e.is_connect, e.is_timeout,
          e.kind == HttpError::Kind::Body, e.kind == HttpError::Kind::Decode, error_chain(e),
          e.debug());
      // Only upstream failures start a probe, run on the coroutine's executor.
      probe_upstream(co_await net::this_coro::executor, probe_address(config.server.upstream_url));
    }
    co_return upstream_error("Failed to call upstream: {}", e.message);
  }

  const unsigned status = (*answer)->head().status;
  // Only a local 400 is inspected; any other status, an upstream 400 included, is relayed below as
  // a stream.
  if (local && status == 400) {
    auto body = co_await (*answer)->read_to_end();
    // A failed body read gives empty text, which contains neither word, so the 400 is then
    // returned as it is.
    std::string bytes = body ? std::move(*body) : std::string();
    const std::string text = utf8::from_lossy(bytes);
    log->error("Local LLM 400 (model={}): {}", label, text);
    // Neither "exceed" nor "context" in the text: the local 400 body goes back to the client
    // unchanged.
    if (text.find("exceed") == std::string::npos && text.find("context") == std::string::npos)
      co_return Reply(HttpResponse::json(400, std::move(bytes)));

    log->error("Context overflow — falling back to remote for model={}", label);
    // The request is moved, so fields such as stream_options carry over; only model and messages
    // are reset to the client's.
    ChatCompletionRequest fallback = std::move(request);
    fallback.model = label;
    fallback.messages = client_messages;
    OutgoingRequest retry{remote_url, {}, to_json(fallback)};
    if (authorization) retry.headers.add("authorization", *authorization);
    auto remote = co_await state.http_client->post(std::move(retry));
    if (!remote) co_return upstream_error("Fallback to remote failed: {}", remote.error().message);
    // The fallback stream is tapped as remote under label.
    co_return Reply(tapped(std::move(*remote), state, label, false));
  }

  // A non-2xx status is only logged; the answer is still relayed with its own status.
  if (status < 200 || status > 299) {
    log->error("Stream upstream returned non-2xx: {} {} (model={} local={})", status,
               reason_phrase(status), label, local);
  }
  // The local tap uses the local model's name, matching the booking made before sending.
  co_return Reply(tapped(std::move(*answer), state, local ? config.llm.model : label, local));
}

net::awaitable<void> send_reply(Reply reply, ResponseSink& sink) {
  // A whole response is sent in one call and nothing else follows.
  if (auto* whole = std::get_if<HttpResponse>(&reply)) {
    co_await sink.send(std::move(*whole));
    co_return;
  }
  auto& stream = std::get<EventStreamReply>(reply);
  Headers headers;
  headers.add("content-type", "text/event-stream");
  headers.add("cache-control", "no-cache");
  headers.add("x-accel-buffering", "no");
  // If the head cannot be sent, no chunk is tried.
  if (!co_await sink.send_head(stream.status, std::move(headers))) co_return;
  SseTapStream& tap = *stream.body;
  for (;;) {
    // Before waiting for the answering server, the client gets what is held.
    if (!tap.ready() && !co_await sink.flush()) co_return;
    // An empty outer result means the transport was cut; an empty inner one means a clean end;
    // otherwise it holds a chunk.
    auto item = co_await tap.next();
    if (!item) {
      // Cut off: the head still goes out, then the connection closes without the final chunk.
      co_await sink.flush();
      co_return;
    }
    if (!*item) {
      // A clean end closes the body with its final chunk.
      co_await sink.finish();
      co_return;
    }
    // ended() true right after yielding a chunk marks that chunk as the last one.
    if (tap.ended()) {
      // The last chunk goes out with the end of the body; then the tap sees the end.
      if (!co_await sink.finish_with(**item)) co_return;
      co_await tap.next();
      co_return;
    }
    if (!co_await sink.send_chunk(**item)) co_return;  // the client left
  }
}

}  // namespace ostrel::server
