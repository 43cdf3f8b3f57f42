#include "server/connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string_view>

#include "main/logging.hpp"
#include "server/http2_connection.hpp"
#include "server/routes.hpp"

namespace ostrel::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// A client must finish its request head within this time, and may idle this
// long between keep-alive requests.
constexpr auto kHeaderTimeout = 60s;
// A client must accept each written piece of an answer within this time.
constexpr auto kWriteTimeout = 60s;
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The HTTP/1.1 side of ResponseSink: whole answers with a content length,
// streamed answers with chunked transfer coding (close-delimited for HTTP/1.0).
class Http1Sink final : public ResponseSink {
public:
  Http1Sink(beast::tcp_stream& stream, unsigned version, bool keep_alive)
      : stream_(stream), version_(version), keep_alive_(keep_alive) {}

  bool ok() const { return ok_; }
  bool keep_alive() const { return keep_alive_; }
  bool answered() const { return answered_; }
  // A streamed answer whose end was never written: only closing ends it.
  bool unfinished() const { return streaming_; }

  net::awaitable<bool> send(HttpResponse response) override {
    if (answered_) co_return false;
    answered_ = true;
    http::response<http::string_body> res{static_cast<http::status>(response.status), version_};
    for (const auto& [name, value] : response.headers) res.insert(name, value);
    res.body() = std::move(response.body);
    res.keep_alive(keep_alive_);
    res.prepare_payload();
    stream_.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(stream_, res, nothrow);
    stream_.expires_never();
    ok_ = !ec;
    co_return ok_;
  }

  // The head is held until the first piece of body (or flush) so that both
  // leave in one write.
  net::awaitable<bool> send_head(unsigned status, Headers headers) override {
    if (answered_) co_return false;
    answered_ = true;
    streaming_ = true;
    res_.result(static_cast<http::status>(status));
    res_.version(version_);
    for (const auto& [name, value] : headers) res_.insert(name, value);
    if (version_ >= 11) {
      res_.chunked(true);
    } else {
      keep_alive_ = false;  // the end of the body is the end of the connection
    }
    res_.keep_alive(keep_alive_);
    res_.body().data = nullptr;
    res_.body().more = true;
    serializer_.emplace(res_);
    head_held_ = true;
    co_return true;
  }

  net::awaitable<bool> flush() override {
    if (!streaming_ || !ok_) co_return ok_;
    if (!head_held_) co_return true;
    head_held_ = false;
    stream_.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write_header(stream_, *serializer_, nothrow);
    stream_.expires_never();
    ok_ = !ec;
    co_return ok_;
  }

  net::awaitable<bool> send_chunk(std::string_view data) override {
    if (data.empty()) co_return ok_;  // an empty chunk would end the body
    co_return co_await write_body(data, true);
  }

  net::awaitable<bool> finish() override { co_return co_await write_body({}, false); }

  net::awaitable<bool> finish_with(std::string_view data) override {
    co_return co_await write_body(data, false);
  }

private:
  // Writes the held head (if any) and a piece of body; more=false ends the body.
  net::awaitable<bool> write_body(std::string_view data, bool more) {
    if (!streaming_ || !ok_) co_return false;
    head_held_ = false;
    res_.body().data = data.empty() ? nullptr : const_cast<char*>(data.data());
    res_.body().size = data.size();
    res_.body().more = more;
    stream_.expires_after(kWriteTimeout);
    auto [ec, n] = co_await http::async_write(stream_, *serializer_, nothrow);
    stream_.expires_never();
    if (ec == http::error::need_buffer) ec = {};
    ok_ = !ec;
    if (!more) streaming_ = false;
    co_return ok_;
  }

  beast::tcp_stream& stream_;
  unsigned version_;
  bool keep_alive_;
  bool ok_ = true;
  bool answered_ = false;
  bool streaming_ = false;
  bool head_held_ = false;
  http::response<http::buffer_body> res_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
};

// Writes a short answer of the connection itself (not of a route) and marks
// the connection for closing.
net::awaitable<void> send_and_close(beast::tcp_stream& stream, unsigned version,
                                    HttpResponse response) {
  Http1Sink sink(stream, version, false);
  co_await sink.send(std::move(response));
}

// Closes after an answer that left request bytes unread: stop sending, then
// read and drop what the client still sends for a short while, so that our
// answer is not destroyed by a reset before the client has read it.
net::awaitable<void> lingering_close(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  stream.expires_after(2s);
  while (drained < 2 * kMaxRequestBody) {
    auto [rec, n] = co_await stream.async_read_some(net::buffer(sink), nothrow);
    if (rec) break;
    drained += n;
  }
}

bool is_disconnect(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == net::error::eof ||
         ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == beast::error::timeout || ec == net::error::operation_aborted;
}

HttpRequest to_request(http::request<http::string_body>&& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) out.headers.add(std::string(field.name_string()),
                                                std::string(field.value()));
  out.body = std::move(req.body());
  return out;
}

bool expects_continue(const http::request<http::string_body>& req) {
  const auto it = req.find(http::field::expect);
  return it != req.end() && beast::iequals(it->value(), "100-continue");
}

// Reads until the buffer holds the 24 bytes of the HTTP/2 preface or something
// that cannot be it. Returns false when the client left first.
net::awaitable<bool> sniff(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool& is_h2) {
  for (;;) {
    const auto data = buffer.cdata();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    const auto n = std::min(seen.size(), kH2Preface.size());
    if (seen.substr(0, n) != kH2Preface.substr(0, n)) {
      is_h2 = false;
      co_return true;
    }
    if (n == kH2Preface.size()) {
      is_h2 = true;
      co_return true;
    }
    auto [ec, got] = co_await stream.async_read_some(buffer.prepare(4096), nothrow);
    if (ec) co_return false;
    buffer.commit(got);
  }
}

// Completes when the client goes away while its request is being answered, so
// that the answer (and any outgoing call it waits on) is cancelled. Pipelined
// request bytes are not a departure: then it waits until cancelled.
net::awaitable<void> watch_for_departure(tcp::socket& socket, bool& departed) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, nothrow);
  if (ec) {
    departed = ec != net::error::operation_aborted;  // else cancelled: the answer is complete
    co_return;
  }
  char c;
  const auto n = ::recv(socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    departed = true;
    co_return;
  }
  net::steady_timer forever(socket.get_executor(), net::steady_timer::time_point::max());
  co_await forever.async_wait(nothrow);
}

}  // namespace

net::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const AppState> state) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;

  stream.expires_after(kHeaderTimeout);
  bool is_h2 = false;
  if (!co_await sniff(stream, buffer, is_h2)) co_return;
  if (is_h2) {
    const auto data = buffer.cdata();
    std::string initial(static_cast<const char*>(data.data()), data.size());
    stream.expires_never();
    co_await serve_http2(stream.release_socket(), std::move(initial), std::move(state));
    co_return;
  }

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    parser.header_limit(kMaxHeaderBytes);

    stream.expires_after(kHeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, nothrow);
    if (ec == http::error::body_limit) {
      co_await send_and_close(stream, 11, HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"));
      co_await lingering_close(stream);
      co_return;
    }
    if (ec == http::error::header_limit) {
      co_await send_and_close(stream, 11, HttpResponse::empty(431));
      co_await lingering_close(stream);
      co_return;
    }
    if (ec) {
      if (!is_disconnect(ec) && ec != http::error::partial_message) {
        co_await send_and_close(stream, 11, HttpResponse::empty(400));
        co_await lingering_close(stream);
      }
      co_return;
    }
    const unsigned version = parser.get().version();

    if (!parser.is_done()) {
      if (expects_continue(parser.get())) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await net::async_write(stream, net::buffer(kContinue), nothrow);
        if (wec) co_return;
      }
      auto [rec, rn] = co_await http::async_read(stream, buffer, parser, nothrow);
      if (rec == http::error::body_limit) {
        co_await send_and_close(stream, version, HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded"));
        co_await lingering_close(stream);
        co_return;
      }
      if (rec) {
        if (!is_disconnect(rec) && rec != http::error::partial_message) {
          co_await send_and_close(stream, version, HttpResponse::empty(400));
          co_await lingering_close(stream);
        }
        co_return;
      }
    }
    stream.expires_never();

    auto& message = parser.get();
    Http1Sink sink(stream, version, message.keep_alive());
    HttpRequest request = to_request(parser.release());
    bool departed = false;
    {
      using namespace net::experimental::awaitable_operators;
      co_await (dispatch(*state, request, sink) ||
                watch_for_departure(stream.socket(), departed));
    }
    if (departed) co_return;
    if (!sink.answered()) {
      // A handler that wrote nothing is a bug; never leave the client hanging.
      co_await sink.send(HttpResponse::empty(500));
    }
    if (!sink.ok() || !sink.keep_alive() || sink.unfinished()) break;
  }

  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace ostrel::server
