// The route table behind the CORS layer, and the small built-in endpoints.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "server/app_state.hpp"
#include "server/http_message.hpp"
#include "server/response_sink.hpp"

namespace ostrel::server {

// Answers one request: OPTIONS requests get the CORS preflight answer, every
// other request goes to its route (any method) or to the empty 404, with the
// CORS headers added to the answer.
boost::asio::awaitable<void> dispatch(const AppState& state, HttpRequest& request,
                                      ResponseSink& sink);

// The fixed answers of the small endpoints, for the router and for tests.
HttpResponse health_response();
HttpResponse models_response(const AppState& state);
HttpResponse stats_response(const AppState& state);
HttpResponse preflight_response();
// Adds "access-control-allow-origin" and "vary" to the head of a routed answer.
void add_cors_headers(Headers& headers);

}  // namespace ostrel::server
