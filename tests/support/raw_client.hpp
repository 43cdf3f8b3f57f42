// A blocking HTTP/1.1 client over a plain loopback socket, for tests that need
// to see or shape the exact bytes: keep-alive reuse, 100-continue, oversized
// or truncated requests, disconnects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::test {

struct RawResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool complete = true;  // false when the connection ended inside the body

  // The first value of a header, or nullopt.
  std::optional<std::string> header(std::string_view name) const;
};

class RawClient {
public:
  // Connects to 127.0.0.1:port. Reads give up after `timeout_ms` (a bound for
  // "must not hang", not a synchronisation).
  explicit RawClient(std::uint16_t port, int timeout_ms = 10000);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all bytes; false if the peer is gone.
  bool send(std::string_view bytes);
  // Reads one response (1xx included); nullopt when no head arrives (close,
  // time-out, garbage). A body cut short is returned with complete = false.
  // With head_only, stops after the head and leaves the body unread.
  std::optional<RawResponse> read_response(bool head_only = false);
  // Reads until the bytes received (after the last response read) end with
  // `marker`; returns how many were read, or 0 on close or time-out.
  std::size_t read_until_suffix(std::string_view marker);
  // True when the peer closed the connection (reads end of stream or reset).
  bool peer_closed();
  // Half-closes the sending side.
  void shutdown_send();

private:
  bool fill();  // reads more bytes into buffer_; false on end/error

  int fd_ = -1;
  std::string buffer_;
};

// "METHOD target HTTP/1.1" with Host, the given headers, Content-Length when a
// body is given, and the body.
std::string make_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                         std::optional<std::string_view> body = std::nullopt);

}  // namespace ostrel::test
