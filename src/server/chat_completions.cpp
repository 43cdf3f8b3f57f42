/*
 * Answers the chat-completions route. The handler checks that the body is JSON, parses it into a
 * ChatCompletionRequest, counts it and picks a path. Streaming requests go to
 * stream_chat_completions. Non-streaming ones go straight upstream when the bypass header is set;
 * otherwise route_non_stream picks the local model or the full non-streaming path. Both
 * pass-through functions post the request as JSON through the shared HTTP client, read the whole
 * answer, book token usage in the shared statistics and relay the status and body. Any failure
 * becomes an error answer through into_response.
 */
#include "server/chat_completions.hpp"

#include <chrono>

#include "intent/fast_classifier.hpp"
#include "main/logging.hpp"
#include "server/fast_routing.hpp"
#include "server/http_client.hpp"
#include "server/local_budget.hpp"
#include "server/stream_completions.hpp"
#include "server/usage.hpp"
#include "types/chat_json.hpp"

namespace ostrel::server {

namespace net = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Accepts only the horizontal tab and printable ASCII 0x20 to 0x7e. A value holding a newline, a
// DEL or any non-ASCII byte is rejected, and an empty value passes.
bool visible(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Whether the content type names JSON: application/json or application/*+json.
bool is_json_content_type(const Headers& headers) {
  const auto value = headers.get("content-type");
  if (!value) return false;
  // Parameters after the first ';' are dropped and surrounding spaces and tabs trimmed. For
  // example, "Application/Problem+JSON; charset=utf-8" becomes "Application/Problem+JSON", whose
  // type matches and whose last five bytes equal "+json" when case is ignored.
  std::string_view mime = value->substr(0, value->find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  while (!mime.empty() && (mime.front() == ' ' || mime.front() == '\t')) mime.remove_prefix(1);
  const auto slash = mime.find('/');
  if (slash == std::string_view::npos || !iequals(mime.substr(0, slash), "application"))
    return false;
  const auto subtype = mime.substr(slash + 1);
  // The "+json" suffix needs a subtype longer than five bytes, so a bare "+json" subtype is
  // refused while "json" itself matches exactly.
  return iequals(subtype, "json") ||
         (subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json"));
}

// The downstream status and body pass through unchanged and are labelled JSON whatever the status,
// so an upstream 4xx or 5xx reaches the client with its own body.
HttpResponse relay(unsigned status, std::string body) {
  return HttpResponse::json(status, std::move(body));
}

// Branches whose paths are not served yet answer with an error that names them.
Res<HttpResponse> missing_path(std::string_view which) {
  return Error(ErrorKind::Routing, fmt::format("the {} completion path is not available", which));
}

// The parameters are unnamed because this branch ignores them and resolves at once with the error
// from missing_path.
net::awaitable<Res<HttpResponse>> non_stream_chat_completions(const AppState&,
                                                              ChatCompletionRequest,
                                                              std::optional<std::string>) {
  co_return missing_path("non-streaming");
}

// Non-streaming requests without bypass: the local model when the client named
// it, or when the keyword classifier finds a fast-local intent with enough
// confidence and the conversation fits the local budget; else the full path.
net::awaitable<Res<HttpResponse>> route_non_stream(const AppState& state,
                                                   ChatCompletionRequest request,
                                                   std::optional<std::string> authorization) {
  const auto& config = state.config;
  // The keyword classification runs on every call but is read only when the client did not name
  // the local model.
  const auto classification = intent::FastClassifier::classify_fast(request.messages);
  // An exact match with llm.model sends the conversation untouched: no truncation, and the
  // authorization is not passed on.
  if (request.model == config.llm.model) {
    co_return co_await local_llm_passthrough(state, std::move(request));
  }

  const auto intent_name = classification.intent.as_str();
  if (fast_local_eligible(config.routing, classification)) {
    // Three quarters of the local context, multiplied before the integer division: max_context
    // 4096 gives 12288 / 4 = 3072 tokens, and 10 gives 30 / 4 = 7.
    const std::uint64_t budget_tokens = config.llm.max_context * 3 / 4;
    auto kept = truncate_for_local(request.messages, budget_tokens);
    auto log = logging::logger("ostrel::server");
    // An empty result means not even one message fits the budget, so the request falls through to
    // the full path unchanged.
    if (!kept.empty()) {
      log->info("Fast routing (non-stream): intent={} conf={:.2f} → local LLM, messages {}/{}",
                intent_name, classification.confidence, kept.size(), request.messages.size());
      // The log line above reads request.messages.size() before this move; swapping the two would
      // read a moved-from vector.
      ChatCompletionRequest local = std::move(request);
      local.messages = std::move(kept);
      // The model is rewritten to llm.model so that the local endpoint receives its own name.
      local.model = config.llm.model;
      co_return co_await local_llm_passthrough(state, std::move(local));
    }
    log->info(
        "Fast routing (non-stream): intent={} conf={:.2f} — all {} messages exceed local budget, "
        "falling back",
        intent_name, classification.confidence, request.messages.size());
  }
  // Reached when the model differs and the classification does not qualify, or when no message
  // fitted the budget.
  co_return co_await non_stream_chat_completions(state, std::move(request),
                                                 std::move(authorization));
}

}  // namespace

std::optional<std::string> authorization_of(const Headers& headers) {
  const auto value = headers.get("authorization");
  // An absent header and a value with a control or non-ASCII byte both count as no authorization,
  // so such a value is never forwarded.
  if (!value || !visible(*value)) return std::nullopt;
  return std::string(*value);
}

bool bypass_of(const Headers& headers) {
  const auto value = headers.get("x-ostrel-bypass");
  // The whole value is compared: "TRUE" enables bypass, while " true" or "1" do not.
  return value && visible(*value) && iequals(*value, "true");
}

net::awaitable<void> chat_completions_handler(const AppState& state, HttpRequest& http,
                                              ResponseSink& sink) {
  // This check runs before parsing, so a non-JSON content type gets 415 and is neither parsed nor
  // counted.
  if (!is_json_content_type(http.headers)) {
    co_await sink.send(
        HttpResponse::text(415, "Expected request with `Content-Type: application/json`"));
    co_return;
  }
  auto parsed = parse_chat_completion_request(http.body);
  if (!parsed) {
    // The parse error supplies both the status and the text of the answer.
    co_await sink.send(HttpResponse::text(parsed.error().status(), parsed.error().rejection_text()));
    co_return;
  }
  ChatCompletionRequest request = std::move(*parsed);
  // Clearing and shrinking releases the body buffer, which can hold up to 2 MiB, while the request
  // waits on outgoing calls; the parsed request holds everything still needed.
  http.body.clear();
  http.body.shrink_to_fit();

  auto authorization = authorization_of(http.headers);
  // The count is raised only after the content-type check and the parse both succeed, so rejected
  // requests never reach requests_processed.
  state.requests_processed->increment();
  const bool bypass = bypass_of(http.headers);
  const bool stream = request.stream.value_or(false);
  logging::logger("ostrel::server")
      ->info("Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
             request.messages.size(), stream, bypass);

  // Res needs an initial value; both branches below overwrite this placeholder.
  Res<Reply> result = Error(ErrorKind::Routing, "no path");
  // The bypass flag does not steer streaming requests here; stream_chat_completions receives only
  // the state, the request and the authorization.
  if (stream) {
    result = co_await stream_chat_completions(state, std::move(request), std::move(authorization));
  } else {
    Res<HttpResponse> whole = Error(ErrorKind::Routing, "no path");
    if (bypass) {
      whole = co_await upstream_passthrough(state, std::move(request), std::move(authorization));
    } else {
      whole = co_await route_non_stream(state, std::move(request), std::move(authorization));
    }
    // A whole answer is wrapped in a Reply so that send_reply handles it the same way as a
    // streamed one.
    if (whole) result = Reply(std::move(*whole));
    else result = whole.error();
  }
  if (result) {
    co_await send_reply(std::move(*result), sink);
  } else {
    auto answer = into_response(result.error());
    co_await sink.send(HttpResponse::json(answer.status, std::move(answer.body)));
  }
}

net::awaitable<Res<HttpResponse>> upstream_passthrough(const AppState& state,
                                                       ChatCompletionRequest request,
                                                       std::optional<std::string> authorization) {
  const std::string label = modified_model_name(request.model);
  OutgoingRequest out{fmt::format("{}/chat/completions", state.config.server.upstream_url), {},
                      to_json(request)};
  // Only an authorization that authorization_of accepted is forwarded upstream.
  if (authorization) out.headers.add("authorization", std::move(*authorization));

  const auto start = Clock::now();
  auto answer = co_await state.http_client->post(std::move(out));
  if (!answer) {
    const auto& e = answer.error();
    logging::logger("ostrel::server")
        ->error("Upstream bypass failed (model={} elapsed={:.1f}s connect={} timeout={}): {}",
                label, seconds_since(start), e.is_connect, e.is_timeout, error_chain(e));
    co_return upstream_error("Failed to call upstream: {}", e.message);
  }
  // The status is taken from the head before the body is read to the end.
  const unsigned status = (*answer)->head().status;
  auto body = co_await (*answer)->read_to_end();
  if (!body) co_return upstream_error("Failed to read upstream response: {}", body.error().message);

  // Missing or unreadable usage counts as zero tokens, yet the request is still booked as a bypass
  // under its label.
  const UsageCounts usage = read_usage(*body).value_or(UsageCounts{});
  state.stats->write([&](Stats& stats) {
    stats.record_bypass(label);
    stats.remote_input_tokens += usage.prompt_tokens;
    stats.remote_output_tokens += usage.completion_tokens;
    auto& entry = stats.model_entry(label);
    entry.input_tokens += usage.prompt_tokens;
    entry.output_tokens += usage.completion_tokens;
  });
  co_return relay(status, std::move(*body));
}

net::awaitable<Res<HttpResponse>> local_llm_passthrough(const AppState& state,
                                                        ChatCompletionRequest request) {
  const std::string label = modified_model_name(request.model);
  // llm.endpoint is used as the full URL, unlike the upstream path, which appends
  // "/chat/completions"; the request carries no headers.
  OutgoingRequest out{state.config.llm.endpoint, {}, to_json(request)};
  auto log = logging::logger("ostrel::server");

  const auto start = Clock::now();
  auto answer = co_await state.http_client->post(std::move(out));
  if (!answer) {
    const auto& e = answer.error();
    log->error("Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", label,
               seconds_since(start), e.is_connect, e.is_timeout, error_chain(e));
    co_return upstream_error("Failed to call local LLM: {}", e.message);
  }
  const unsigned status = (*answer)->head().status;
  auto body = co_await (*answer)->read_to_end();
  if (!body) co_return upstream_error("Failed to read local LLM response: {}", body.error().message);

  // Unlike the bypass path, nothing is booked when usage cannot be read from the answer.
  if (const auto usage = read_usage(*body)) {
    state.stats->write([&](Stats& stats) {
      stats.record_llm(label, usage->prompt_tokens, usage->completion_tokens);
    });
  }
  // This line is logged for whatever status the local model returned, once the whole body has been
  // read.
  log->info("Local LLM complete (model={} elapsed={:.1f}s)", label, seconds_since(start));
  co_return relay(status, std::move(*body));
}

}  // namespace ostrel::server
