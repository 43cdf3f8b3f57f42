// The streaming completion path: chooses the local model server or the
// upstream for a request with "stream": true and relays the answer's event
// stream through the usage tap.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "error/error.hpp"
#include "server/app_state.hpp"
#include "server/http_message.hpp"
#include "server/response_sink.hpp"
#include "server/sse_tap.hpp"
#include "types/chat.hpp"

namespace ostrel::server {

// An event stream to relay: the answering server's status and its body through the tap.
struct EventStreamReply {
  unsigned status = 200;
  std::unique_ptr<SseTapStream> body;
};

// What a completion path answers: a whole response or an event stream.
using Reply = std::variant<HttpResponse, EventStreamReply>;

boost::asio::awaitable<Res<Reply>> stream_chat_completions(const AppState& state,
                                                           ChatCompletionRequest request,
                                                           std::optional<std::string> authorization);

// Writes a reply to the client: a whole response, or the event-stream head
// ("text/event-stream", "cache-control: no-cache", "x-accel-buffering: no")
// followed by each chunk as the tap yields it. A stream cut by a transport
// error is left unfinished, so the client sees it end abruptly.
boost::asio::awaitable<void> send_reply(Reply reply, ResponseSink& sink);

}  // namespace ostrel::server
