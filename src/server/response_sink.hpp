// ResponseSink: where a handler writes its answer, whole or streamed. The
// HTTP/1.1 and HTTP/2 front ends implement it; the CORS layer decorates it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "server/http_message.hpp"

namespace ostrel::server {

class ResponseSink {
public:
  virtual ~ResponseSink() = default;

  // Sends a whole answer (the body's length is known). Returns false when the
  // client is gone; the handler should then stop and release what it holds.
  virtual boost::asio::awaitable<bool> send(HttpResponse response) = 0;

  // Streams an answer: the head first, then body pieces as they come, then the
  // end. Each piece is written before the call completes, so a slow client
  // slows the caller. Each returns false when the client is gone.
  virtual boost::asio::awaitable<bool> send_head(unsigned status, Headers headers) = 0;
  virtual boost::asio::awaitable<bool> send_chunk(std::string_view data) = 0;
  virtual boost::asio::awaitable<bool> finish() = 0;

  // Streams may hold back the head to send it with the first piece of body in
  // one write; flush() sends whatever is held before the caller waits.
  virtual boost::asio::awaitable<bool> flush() { co_return true; }
  // The last piece of body and the end of the body, in one write where possible.
  virtual boost::asio::awaitable<bool> finish_with(std::string_view data) {
    if (!co_await send_chunk(data)) co_return false;
    co_return co_await finish();
  }
};

}  // namespace ostrel::server
