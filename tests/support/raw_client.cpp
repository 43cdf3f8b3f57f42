/*
 * RawClient owns one loopback socket and buffer_, which holds bytes received but not yet consumed.
 * fill appends the result of one recv. read_response parses the head, then the body framed by
 * chunked encoding, Content-Length or connection close. Bytes beyond one response stay in buffer_
 * for the next call, so pipelined or keep-alive responses read one at a time. make_request builds
 * the raw request bytes.
 */
#include "support/raw_client.hpp"

#include "support/http_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace ostrel::test {

namespace {


}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  const auto key = lower(name);
  for (const auto& [n, v] : headers)
    if (n == key) return v;
  return std::nullopt;
}

RawClient::RawClient(std::uint16_t port, int timeout_ms) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // These timeouts make recv and send fail instead of blocking forever, so fill returns false.
  // Example: 2500 ms gives {2 s, 500000 µs}.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure fd_ is -1 and connected() reports false.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool RawClient::fill() {
  char buf[16384];
  for (;;) {
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::size_t RawClient::read_until_suffix(std::string_view marker) {
  // Clears everything buffered, including any bytes before the marker, and returns the total
  // count.
  while (!buffer_.ends_with(marker))
    if (!fill()) return 0;
  const std::size_t n = buffer_.size();
  buffer_.clear();
  return n;
}

bool RawClient::peer_closed() {
  // Unread bytes mean data is still pending, so the connection is not treated as closed.
  if (!buffer_.empty()) return false;
  char c;
  for (;;) {
    const auto n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    // A byte read while probing is kept for the next read.
    buffer_.push_back(c);
    return false;
  }
}

std::optional<RawResponse> RawClient::read_response(bool head_only) {
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return std::nullopt;
  const std::string head = buffer_.substr(0, head_end);
  buffer_.erase(0, head_end + 4);

  RawResponse res;
  std::string_view rest(head);
  auto line_end = rest.find("\r\n");
  const std::string_view status_line = rest.substr(0, line_end);
  // "HTTP/1.1 200" is 12 characters, with the status digits at offsets 9 to 11.
  if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/") return std::nullopt;
  std::from_chars(status_line.data() + 9, status_line.data() + 12, res.status);
  rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    const auto line = rest.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      res.headers.emplace_back(lower(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
    rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
  }
  // Responses to 1xx, 204 and 304 carry no body, so their parse ends at the head.
  if (res.status < 200 || res.status == 204 || res.status == 304 || head_only) return res;
  // Returns whatever body arrived, with complete set to false.
  auto cut = [&] {
    res.body += buffer_;
    buffer_.clear();
    res.complete = false;
    return res;
  };

  if (auto te = res.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos)
        if (!fill()) {
          // A partial size line is dropped before cut, so it never appears in the body.
          buffer_.clear();
          return cut();
        }
      std::size_t size = 0;
      // Parsing stops at the first non-hex byte. A line with no hex digits leaves size 0 and ends
      // the body.
      std::from_chars(buffer_.data(), buffer_.data() + eol, size, 16);
      buffer_.erase(0, eol + 2);
      // Waits for the chunk data plus its trailing CRLF.
      while (buffer_.size() < size + 2)
        if (!fill()) return cut();
      res.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
      // Only the CRLF after the zero chunk is consumed.
      if (size == 0) return res;
    }
  }
  if (auto cl = res.header("content-length")) {
    std::size_t size = 0;
    std::from_chars(cl->data(), cl->data() + cl->size(), size);
    while (buffer_.size() < size)
      if (!fill()) return cut();
    res.body = buffer_.substr(0, size);
    buffer_.erase(0, size);
    return res;
  }
  // With neither framing header, the body runs until close or time-out.
  while (fill()) {
  }
  res.body = std::move(buffer_);
  buffer_.clear();
  return res;
}

std::string make_request(std::string_view method, std::string_view target,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         std::optional<std::string_view> body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  for (const auto& [n, v] : headers) out.append(n).append(": ").append(v).append("\r\n");
  if (body) out.append("Content-Length: ").append(std::to_string(body->size())).append("\r\n");
  out.append("\r\n");
  if (body) out.append(*body);
  return out;
}

}  // namespace ostrel::test
