/*
 * Routes each request by its path and adds CORS headers to every answer except the preflight,
 * which carries its own. dispatch answers OPTIONS at once, then wraps the sink in CorsSink, so
 * that whichever handler runs gets the headers added on send and send_head. The calls that write
 * body pieces pass straight through. The fixed endpoints build their bodies in memory: models from
 * the configured model name, stats from the shared counters.
 */
#include "server/routes.hpp"

#include "server/chat_completions.hpp"
#include "types/json_writer.hpp"

namespace ostrel::server {

namespace net = boost::asio;

namespace {

// The request headers the CORS answer varies with, so caches keep separate answers for each origin
// and preflight request.
constexpr std::string_view kVary =
    "origin, access-control-request-method, access-control-request-headers";

// Adds the CORS headers to every answer that passes through it.
class CorsSink final : public ResponseSink {
public:
  explicit CorsSink(ResponseSink& inner) : inner_(inner) {}

  net::awaitable<bool> send(HttpResponse response) override {
    add_cors_headers(response.headers);
    co_return co_await inner_.send(std::move(response));
  }
  net::awaitable<bool> send_head(unsigned status, Headers headers) override {
    add_cors_headers(headers);
    co_return co_await inner_.send_head(status, std::move(headers));
  }
  // Body pieces and stream ends carry no headers, so they go to the inner sink unchanged.
  // Returning the inner awaitable directly avoids wrapping it in another coroutine.
  net::awaitable<bool> send_chunk(std::string_view data) override {
    return inner_.send_chunk(data);
  }
  net::awaitable<bool> finish() override { return inner_.finish(); }
  net::awaitable<bool> flush() override { return inner_.flush(); }
  net::awaitable<bool> finish_with(std::string_view data) override {
    return inner_.finish_with(data);
  }

private:
  // A reference: the wrapper lives only for one dispatch call and must not outlive the front end's
  // sink.
  ResponseSink& inner_;
};

}  // namespace

void add_cors_headers(Headers& headers) {
  headers.add("access-control-allow-origin", "*");
  headers.add("vary", std::string(kVary));
}

HttpResponse preflight_response() {
  HttpResponse r = HttpResponse::empty(200);
  r.headers.add("access-control-allow-origin", "*");
  r.headers.add("access-control-allow-methods", "GET,POST,OPTIONS");
  r.headers.add("access-control-allow-headers", "*");
  r.headers.add("vary", std::string(kVary));
  return r;
}

HttpResponse health_response() {
  return HttpResponse::json(200,
                            R"({"service":"ostrel","status":"healthy","version":"0.1.0"})");
}

HttpResponse models_response(const AppState& state) {
  std::string body;
  json::Writer w(body);
  w.begin_object().key("data").begin_array().begin_object();
  w.key("created").integer(1700000000);
  w.key("id").string(state.config.llm.model);
  w.key("object").string("model");
  w.key("owned_by").string("ostrel");
  w.end_object().end_array();
  w.key("object").string("list");
  w.end_object();
  return HttpResponse::json(200, std::move(body));
}

HttpResponse stats_response(const AppState& state) {
  return HttpResponse::json(
      200, stats_report_body(*state.stats, *state.requests_processed, state.config));
}

net::awaitable<void> dispatch(const AppState& state, HttpRequest& request, ResponseSink& sink) {
  // The preflight goes to the raw sink, not CorsSink, because preflight_response already holds
  // allow-origin and vary; wrapping it would add them twice.
  if (request.method == "OPTIONS") {
    co_await sink.send(preflight_response());
    co_return;
  }
  CorsSink cors(sink);
  const std::string_view path = request.path();
  // Paths match exactly and for any method; any other path gets an empty 404 that still carries
  // the CORS headers.
  if (path == "/v1/chat/completions") {
    co_await chat_completions_handler(state, request, cors);
  } else if (path == "/health") {
    co_await cors.send(health_response());
  } else if (path == "/v1/models") {
    co_await cors.send(models_response(state));
  } else if (path == "/stats") {
    co_await cors.send(stats_response(state));
  } else {
    co_await cors.send(HttpResponse::empty(404));
  }
}

}  // namespace ostrel::server
