/*
 * Serves one HTTP/2 connection through an nghttp2 server session, after serve_connection has
 * sniffed the client preface. A reader loop feeds socket bytes into the session, and a writer loop
 * drains its outgoing frames to the socket. Session callbacks collect each request into a Stream
 * in streams_. Once a request is complete, they spawn a task that runs dispatch with a sink tied
 * to that stream. Tasks submit headers, queue body bytes in the Stream and call wake() to rouse
 * the writer parked on wake_. Everything runs on the socket's executor, so the shared flags are
 * touched without locks.
 */
#include "server/http2_connection.hpp"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>

#include "main/logging.hpp"
#include "server/connection.hpp"
#include "server/routes.hpp"

namespace ostrel::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);
// The writer sends once 64 KiB of frames have gathered, or earlier when the session has nothing
// more to give.
constexpr std::size_t kWriteBatch = 64 * 1024;

// Connection-specific header fields have no place in HTTP/2.
bool connection_specific(std::string_view name) {
  // submit drops these fields from answers instead of sending them.
  return iequals(name, "connection") || iequals(name, "keep-alive") ||
         iequals(name, "transfer-encoding") || iequals(name, "upgrade") ||
         iequals(name, "proxy-connection");
}

class Connection;

// One request/response exchange. Owned by the connection's stream table and by
// the task answering it; the task only touches it on the connection's thread.
struct Stream {
  // drained uses the connection's executor, so its waits resume on the same thread as the session
  // callbacks.
  explicit Stream(const net::any_io_executor& ex, std::int32_t id) : id(id), drained(ex) {}

  std::int32_t id;
  HttpRequest request;
  bool too_large = false;
  // Response body bytes waiting for DATA frames; the first `sent` are gone.
  std::string pending;
  std::size_t sent = 0;
  // Set when the answer has no more body; read_body then flags the end of the stream once pending
  // is drained.
  bool eof = false;
  bool answered = false;
  bool closed = false;  // reset by the client, or the connection ended
  // Set when the answering task has finished, so that closing the stream does not emit a
  // cancellation into a task that is gone.
  bool task_done = false;
  net::steady_timer drained;  // wakes a streaming answer when its bytes went out
  // Bound to the task's cancellation slot at spawn. Emitting terminal cancels whatever the task
  // awaits, including a drained wait.
  net::cancellation_signal cancel;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
  Connection(tcp::socket socket, std::shared_ptr<const AppState> state)
      : socket_(std::move(socket)), state_(std::move(state)), wake_(socket_.get_executor()) {}

  ~Connection() {
    // session_ stays null when open_session failed before creating it, hence the check.
    if (session_) nghttp2_session_del(session_);
  }

  net::awaitable<void> run(std::string initial) {
    // initial holds the bytes serve_connection already read, starting with the client preface, so
    // they must reach the session before any socket read.
    if (!open_session()) co_return;
    if (!feed(initial)) co_return;
    using namespace net::experimental::awaitable_operators;
    // Each loop ends the other: the reader sets closing_ and wakes the writer, and the writer
    // closes the socket, which fails the reader's pending read.
    co_await (reader() && writer());
    // Any stream still present is marked closed and its unfinished task is cancelled; such tasks
    // still hold the Connection through shared_from_this.
    close_all_streams();
  }

  // Called by the answering tasks.
  bool submit(Stream& s, unsigned status, const Headers& headers, bool with_body) {
    // A stream is answered at most once; a second call, or a call after the client reset the
    // stream, returns false without touching the session.
    if (s.closed || s.answered) return false;
    s.answered = true;
    std::vector<std::string> names, values;
    names.emplace_back(":status");
    values.push_back(std::to_string(status));
    for (const auto& [name, value] : headers) {
      if (connection_specific(name)) continue;
      std::string lower = name;
      // HTTP/2 requires lowercase field names, so "Content-Type" becomes "content-type".
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      names.push_back(std::move(lower));
      values.push_back(value);
    }
    std::vector<nghttp2_nv> nva;
    for (std::size_t i = 0; i < names.size(); ++i) {
      nva.push_back({reinterpret_cast<uint8_t*>(names[i].data()),
                     reinterpret_cast<uint8_t*>(values[i].data()), names[i].size(),
                     values[i].size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The provider pulls body bytes from s.pending through read_body. When with_body is false, no
    // provider is passed and the header block ends the stream.
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &Connection::read_body;
    const int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(),
                                           with_body ? &provider : nullptr);
    // The response is only queued in the session; wake lets the writer serialise it.
    wake();
    return rv == 0;
  }

  void more_body(Stream& s) {
    if (s.closed) return;
    // Resumes a provider that read_body paused by returning NGHTTP2_ERR_DEFERRED.
    nghttp2_session_resume_data(session_, s.id);
    wake();
  }

private:
  bool open_session() {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Connection::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Connection::on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Connection::on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Connection::on_stream_close);
    // this becomes the user_data that every static callback turns back into the Connection through
    // self().
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    // Queues the server's SETTINGS frame, which limits the client to 256 concurrent streams; the
    // writer sends it with its first batch.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 256}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
    return true;
  }

  bool feed(std::string_view bytes) {
    const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                             bytes.size());
    wake();
    // A negative return means the session rejected the input, which ends the reader and then the
    // connection.
    return rv >= 0;
  }

  bool done() const {
    // Both loops stop once the session wants neither to read nor to write.
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
  }

  // Cancelling the timer completes the writer's pending wait with operation_aborted, which nothrow
  // returns as a value. A cancel while nobody waits has no effect, but the writer always drains
  // the session before waiting again.
  void wake() { wake_.cancel(); }

  net::awaitable<void> reader() {
    std::array<char, 16 * 1024> buf;
    while (!closing_) {
      auto [ec, n] = co_await socket_.async_read_some(net::buffer(buf), nothrow);
      // The loop stops on a socket error or end of stream, on input the session rejects, or when
      // the session is finished.
      if (ec || !feed({buf.data(), n}) || done()) break;
    }
    // Setting closing_ and waking the writer makes it flush what the session still holds, then
    // close the socket.
    closing_ = true;
    wake();
  }

  net::awaitable<void> writer() {
    std::string out;
    for (;;) {
      for (;;) {
        const uint8_t* data = nullptr;
        // data points into memory that the session reuses on its next call, so the bytes are
        // copied into out first.
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          closing_ = true;
          break;
        }
        if (n > 0) out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        // Example: with three 30 KiB frames, out holds 60 KiB after the second; the third brings
        // it to 90 KiB, at least 64 KiB, so it is written. When n is 0, any smaller remainder is
        // written.
        if (n == 0 || out.size() >= kWriteBatch) {
          if (out.empty()) break;
          auto [ec, written] = co_await net::async_write(socket_, net::buffer(out), nothrow);
          out.clear();
          if (ec) {
            closing_ = true;
            break;
          }
        }
      }
      if (closing_ || done()) break;
      // The timer is re-armed to the far future so the wait lasts until wake() cancels it. Nothing
      // suspends between the done() check and this wait, so a wake cannot be missed.
      wake_.expires_at(net::steady_timer::time_point::max());
      co_await wake_.async_wait(nothrow);
    }
    // Shutting down and closing the socket also ends the reader's pending read.
    closing_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  void start(std::shared_ptr<Stream> s) {
    // An oversized request is answered with 413 directly and never dispatched.
    if (s->too_large) {
      auto res = HttpResponse::text(413, "Failed to buffer the request body: length limit exceeded");
      answer_whole(*s, std::move(res));
      return;
    }
    auto self = shared_from_this();
    // The task captures self and s, so the Connection and the Stream outlive their removal from
    // streams_ while it runs.
    auto task = [self, s]() -> net::awaitable<void> {
      class Sink final : public ResponseSink {
      public:
        Sink(Connection& c, Stream& s) : c_(c), s_(s) {}
        net::awaitable<bool> send(HttpResponse r) override {
          co_return c_.answer_whole(s_, std::move(r));
        }
        net::awaitable<bool> send_head(unsigned status, Headers headers) override {
          co_return c_.submit(s_, status, headers, true);
        }
        net::awaitable<bool> send_chunk(std::string_view data) override {
          if (s_.closed) co_return false;
          s_.pending.append(data);
          c_.more_body(s_);
          // Back-pressure: wait until the peer's flow control let the bytes go.
          while (!s_.closed && s_.sent < s_.pending.size()) {
            // Once everything has gone out, read_body resets pending and sent to zero, so the loop
            // condition becomes 0 < 0 and the loop ends.
            s_.drained.expires_at(net::steady_timer::time_point::max());
            co_await s_.drained.async_wait(nothrow);
            auto cs = co_await net::this_coro::cancellation_state;
            // After a wake-up, a cancelled task stops at once instead of waiting again.
            if (cs.cancelled() != net::cancellation_type::none) co_return false;
          }
          co_return !s_.closed;
        }
        net::awaitable<bool> finish() override {
          // With eof set and nothing pending, read_body returns zero bytes with the EOF flag,
          // which ends the stream with an empty DATA frame.
          s_.eof = true;
          c_.more_body(s_);
          co_return !s_.closed;
        }

      private:
        Connection& c_;
        Stream& s_;
      };
      Sink sink(*self, *s);
      co_await dispatch(*self->state_, s->request, sink);
      // A handler that sent nothing still gets a 500 answer.
      if (!s->answered) self->answer_whole(*s, HttpResponse::empty(500));
      s->task_done = true;
    };
    // The task is detached; it can be stopped only through s->cancel, which on_stream_close and
    // close_all_streams emit.
    net::co_spawn(socket_.get_executor(), std::move(task),
                  net::bind_cancellation_slot(s->cancel.slot(), net::detached));
  }

  bool answer_whole(Stream& s, HttpResponse r) {
    // The length comes from the body itself. An empty body gives "0" and is submitted without a
    // provider, so only headers are sent.
    r.headers.add("content-length", std::to_string(r.body.size()));
    s.pending = std::move(r.body);
    s.sent = 0;
    s.eof = true;
    return submit(s, r.status, r.headers, !s.pending.empty());
  }

  void close_all_streams() {
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->drained.cancel();
      if (!s->task_done) s->cancel.emit(net::cancellation_type::terminal);
    }
    streams_.clear();
  }

  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  // Only a request's opening HEADERS frame creates a Stream; trailers and other frames are ignored
  // here.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& c = self(user_data);
    auto s = std::make_shared<Stream>(c.socket_.get_executor(), frame->hd.stream_id);
    c.streams_[frame->hd.stream_id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user_data) {
    auto& c = self(user_data);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it == c.streams_.end()) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    auto& req = it->second->request;
    // :method and :path fill method and target, :authority becomes host, and other pseudo-headers
    // such as :scheme are dropped.
    if (n == ":method") req.method = std::move(v);
    else if (n == ":path") req.target = std::move(v);
    else if (n == ":authority") req.headers.add("host", std::move(v));
    else if (!n.starts_with(':')) req.headers.add(std::string(n), std::move(v));
    return 0;
  }

  static int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                     void* user_data) {
    auto& c = self(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    auto& s = *it->second;
    // The flag is sticky. For example, 1.5 MiB followed by 1 MiB makes 2.5 MiB, which exceeds 2
    // MiB: the body is emptied, later chunks are skipped, and start answers 413.
    if (s.too_large || s.request.body.size() + len > kMaxRequestBody) {
      s.too_large = true;
      s.request.body.clear();
      return 0;
    }
    s.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // END_STREAM on a HEADERS frame (a request with no body) or on a DATA frame marks a complete
    // request.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto& c = self(user_data);
    auto it = c.streams_.find(frame->hd.stream_id);
    if (it != c.streams_.end()) c.start(it->second);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user_data) {
    auto& c = self(user_data);
    auto it = c.streams_.find(stream_id);
    if (it == c.streams_.end()) return 0;
    // This copy keeps the Stream alive after the erase while its flags are set; the task may still
    // own it as well.
    auto s = it->second;
    c.streams_.erase(it);
    s->closed = true;
    s->drained.cancel();
    if (!s->task_done) s->cancel.emit(net::cancellation_type::terminal);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    // At most length bytes are copied from the part of pending not yet sent.
    const std::size_t n = std::min(length, s.pending.size() - s.sent);
    std::memcpy(buf, s.pending.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.pending.size()) {
      s.pending.clear();
      s.sent = 0;
      // All queued bytes have gone: the buffer is reset and any send_chunk waiting on drained is
      // woken.
      s.drained.cancel();
      // EOF ends the stream. Otherwise, a call that found nothing to send defers the stream until
      // more_body resumes it.
      if (s.eof) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      else if (n == 0) return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  tcp::socket socket_;
  std::shared_ptr<const AppState> state_;
  net::steady_timer wake_;
  nghttp2_session* session_ = nullptr;
  bool closing_ = false;
  // Streams are keyed by stream id; on_stream_close and close_all_streams remove them.
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
};

}  // namespace

net::awaitable<void> serve_http2(tcp::socket socket, std::string initial,
                                 std::shared_ptr<const AppState> state) {
  // The Connection must be owned by a shared_ptr because start() calls shared_from_this.
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(state));
  co_await connection->run(std::move(initial));
}

}  // namespace ostrel::server
