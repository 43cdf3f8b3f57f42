// The "/v1/chat/completions" route: reads the request, counts it and sends it
// down the streaming path, the bypass pass-through, the local model
// pass-through or the non-streaming path.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "error/error.hpp"
#include "server/app_state.hpp"
#include "server/http_message.hpp"
#include "server/response_sink.hpp"
#include "types/chat.hpp"

namespace ostrel::server {

// Answers one request to the route; every failure becomes an answer.
boost::asio::awaitable<void> chat_completions_handler(const AppState& state, HttpRequest& request,
                                                      ResponseSink& sink);

// The "authorization" value when every byte is a tab or visible ASCII; else absent.
std::optional<std::string> authorization_of(const Headers& headers);
// Whether "x-ostrel-bypass" is exactly "true" in any letter case.
bool bypass_of(const Headers& headers);

// Sends the request unchanged to `server.upstream-url` + "/chat/completions"
// and relays the whole answer; books it as a bypassed request.
boost::asio::awaitable<Res<HttpResponse>> upstream_passthrough(
    const AppState& state, ChatCompletionRequest request, std::optional<std::string> authorization);

// Sends the request unchanged to `llm.endpoint` (never with authorization) and
// relays the whole answer; books the local model's usage.
boost::asio::awaitable<Res<HttpResponse>> local_llm_passthrough(const AppState& state,
                                                                ChatCompletionRequest request);

}  // namespace ostrel::server
