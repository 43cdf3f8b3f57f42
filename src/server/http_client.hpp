// HttpClient: the one client for every outgoing call (the upstream and the
// local model server), on libcurl's multi interface driven by the Asio run
// time. Each worker thread's io_context gets its own curl multi handle with its
// own connection pool, so a call never leaves the thread that made it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "server/http_message.hpp"

namespace ostrel::server {

struct HttpClientSettings {
  // From sending until the whole answer body has been read; bounds streams too.
  std::chrono::milliseconds total_timeout{std::chrono::seconds(120)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Pooled connections idle longer than this are not reused.
  std::chrono::seconds idle_timeout{30};
  std::chrono::seconds tcp_keepalive{15};
  // Bytes of answer body held for a slow reader before the transfer pauses.
  std::size_t stream_buffer = 64 * 1024;
};

struct OutgoingRequest {
  std::string url;
  Headers headers;   // sent as given, after "content-type: application/json"
  std::string body;  // a JSON document
};

struct ResponseHead {
  unsigned status = 0;
  std::string reason;  // as sent by the server (HTTP/2 has none)
  Headers headers;
};

class Transfer;

// An answer whose head has arrived; its body is read piece by piece. Dropping
// it cancels the transfer and releases the connection at once.
class ResponseStream {
public:
  explicit ResponseStream(std::unique_ptr<Transfer> transfer);
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  const ResponseHead& head() const;

  // The next piece of the body as it arrived; nullopt at the end. The view is
  // valid until the next call. A reader that does not call pauses the transfer
  // once `stream_buffer` bytes wait.
  boost::asio::awaitable<Result<std::optional<std::string_view>, HttpError>> next();

  // Whether next() would complete without waiting.
  bool ready() const;
  // Whether the body has ended well and everything was handed out.
  bool ended() const;

  // The rest of the body, read to its end.
  boost::asio::awaitable<Result<std::string, HttpError>> read_to_end();

private:
  std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
public:
  // Loads the system's trusted certificates once for all connections. Fails
  // with a text when the TLS set-up fails.
  static Result<std::shared_ptr<HttpClient>, std::string> create(HttpClientSettings settings);
  ~HttpClient();

  // POSTs the request on the calling coroutine's io_context and waits for the
  // answer's head. Fails when no head arrives (no connection, time-out, bad URL).
  boost::asio::awaitable<Result<std::unique_ptr<ResponseStream>, HttpError>> post(
      OutgoingRequest request) const;

  const HttpClientSettings& settings() const { return settings_; }

  // The shared TLS trust store (internal to the client's implementation).
  struct Tls;

private:
  HttpClient(HttpClientSettings settings, std::shared_ptr<Tls> tls)
      : settings_(settings), tls_(std::move(tls)) {}

  HttpClientSettings settings_;
  std::shared_ptr<Tls> tls_;
};

}  // namespace ostrel::server
