// The curl-multi glue: one multi handle per io_context (an Asio service), its
// sockets watched with stream_descriptor waits and its timer on a steady_timer.
#include "server/http_client.hpp"

#include <curl/curl.h>
#include <unistd.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <unordered_map>

namespace ostrel::server {

namespace net = boost::asio;
// Awaiting with this yields the error code instead of throwing, so the operation_aborted that
// notify() causes is an ordinary way for a wait to finish.
constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// Owns the one trust store built in create(); it is freed when the last shared owner goes.
struct HttpClient::Tls {
  X509_STORE* store = nullptr;
  ~Tls() {
    if (store) X509_STORE_free(store);
  }
};

namespace {

// Every CURLcode is classified here, once.
HttpError classify(CURLcode code, const char* detail, const std::string& url, bool connected,
                   bool head_done) {
  // is_timeout is set apart from kind, so a time-out after the head is Kind::Body yet still
  // flagged as a time-out.
  HttpError e;
  e.is_timeout = code == CURLE_OPERATION_TIMEDOUT;
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      e.kind = HttpError::Kind::Builder;
      e.message = fmt::format("builder error for url ({})", url);
      break;
    case CURLE_BAD_CONTENT_ENCODING:
      e.kind = HttpError::Kind::Decode;
      e.message = "error decoding response body";
      break;
    default:
      // The head check comes first: any failure after a full head counts as a body error, whether
      // or not the connection had been marked as made.
      if (head_done) {
        e.kind = HttpError::Kind::Body;
        e.message = "error reading a body from connection";
      } else if (!connected) {
        e.kind = e.is_timeout ? HttpError::Kind::Timeout : HttpError::Kind::Connect;
        e.is_connect = true;
        e.message = fmt::format("error sending request for url ({})", url);
      } else {
        e.kind = e.is_timeout ? HttpError::Kind::Timeout : HttpError::Kind::Request;
        e.message = fmt::format("error sending request for url ({})", url);
      }
  }
  // curl's error buffer is preferred; while it is still empty (errbuf_[0] is zeroed in the
  // constructor) the generic text for the code is used, and trailing line ends are stripped.
  std::string cause = detail && *detail ? detail : curl_easy_strerror(code);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  e.causes.push_back(std::move(cause));
  return e;
}

class CurlMulti;

}  // namespace

// One outgoing call: the easy handle, what it sends and what has arrived.
// Lives on the thread of its multi handle; callbacks only record and wake.
class Transfer {
public:
  // An empty error buffer tells classify() that curl has written no detail yet.
  Transfer(CurlMulti& multi, net::io_context& ctx) : multi_(multi), wake_(ctx) {
    errbuf_[0] = 0;
  }
  ~Transfer();

  bool start(const HttpClientSettings& settings, const HttpClient::Tls& tls, OutgoingRequest req);
  void on_done(CURLcode code) {
    done_ = true;
    result_ = code;
    notify();
  }

  // Waits until notified (or cancelled). Returns false when the waiting
  // coroutine was cancelled.
  net::awaitable<bool> wait() {
    // The deadline is the maximum time point, so only notify() (a cancel) or cancellation of the
    // coroutine ends the wait; callers check done_ and buffered_ first, so a wake-up never has to
    // be stored.
    wake_.expires_at(net::steady_timer::time_point::max());
    co_await wake_.async_wait(nothrow);
    auto cs = co_await net::this_coro::cancellation_state;
    // A wake by notify() leaves the coroutine's cancellation state at none, so only a real
    // cancellation returns false.
    co_return cs.cancelled() == net::cancellation_type::none;
  }
  void notify() { wake_.cancel(); }

  HttpError error() const {
    return classify(result_, errbuf_, request_.url, connected_, head_done_);
  }
  // The transfer ended well but no head with status 200 or more came; head_done is forced false,
  // so this is a Connect or a Request error depending on connected_.
  HttpError missing_head() const {
    HttpError e = classify(CURLE_RECV_ERROR, "connection closed before a response head arrived",
                           request_.url, connected_, false);
    return e;
  }
  HttpError cancelled() const {
    HttpError e;
    e.kind = HttpError::Kind::Cancelled;
    e.message = "request cancelled";
    return e;
  }
  // Only undoes a pause set by write_cb; curl may hand the held data back into write_cb during
  // this call.
  void resume() {
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
  }

  CURL* easy() const { return easy_; }

  CurlMulti& multi_;
  net::steady_timer wake_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  OutgoingRequest request_;
  char errbuf_[CURL_ERROR_SIZE];
  // Replaced by the settings' stream_buffer in start().
  std::size_t buffer_limit_ = 64 * 1024;

  ResponseHead head_;
  bool head_done_ = false;
  bool connected_ = false;
  bool done_ = false;
  bool paused_ = false;
  // Set by read_to_end(): write_cb then neither pauses nor wakes the reader per chunk, and only
  // on_done() wakes it.
  bool collect_all_ = false;
  // Whether the easy handle is in the multi handle, so remove() does nothing for a transfer that
  // never got in.
  bool added_ = false;
  CURLcode result_ = CURLE_OK;
  std::string buffered_;  // arrived, not yet handed out
  std::string current_;   // handed out by the last next()
};

namespace {

// The multi handle of one io_context.
class CurlMulti : public net::execution_context::service {
public:
  using key_type = CurlMulti;
  // Asio's identity for this service: use_service<CurlMulti> makes one per execution context, and
  // so one multi handle and pool per io_context.
  static net::execution_context::id id;

  // The static_cast relies on the context being an io_context, which is how post() obtains this
  // service.
  explicit CurlMulti(net::execution_context& ctx)
      : service(ctx), ctx_(static_cast<net::io_context&>(ctx)), timer_(ctx_) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::socket_cb);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::timer_cb);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~CurlMulti() override {
    if (multi_) curl_multi_cleanup(multi_);
  }

  net::io_context& context() { return ctx_; }

  void add(Transfer& t) {
    // CURLOPT_PRIVATE carries the Transfer pointer so action() can map a finished easy handle back
    // to it.
    curl_easy_setopt(t.easy(), CURLOPT_PRIVATE, &t);
    if (curl_multi_add_handle(multi_, t.easy()) == CURLM_OK) t.added_ = true;
  }

  void remove(Transfer& t) {
    if (t.added_ && multi_) curl_multi_remove_handle(multi_, t.easy());
    t.added_ = false;
  }

  // After this flag is set, socket, timer and posted callbacks do nothing; descriptors are
  // released rather than closed because curl still owns the file descriptors.
  void shutdown() override {
    shut_down_ = true;
    timer_.cancel();
    for (auto& [fd, sock] : sockets_) {
      sock->gone = true;
      boost::system::error_code ec;
      sock->desc.cancel(ec);
      sock->desc.release();
    }
    sockets_.clear();
  }

private:
  // One entry per curl socket: what is curl's last CURL_POLL mask, the waiting flags keep at most
  // one wait per direction, and gone tells pending handlers the descriptor has left the reactor.
  struct Socket {
    explicit Socket(net::io_context& ctx, curl_socket_t fd) : desc(ctx, fd) {}
    net::posix::stream_descriptor desc;
    int what = 0;
    bool waiting_in = false;
    bool waiting_out = false;
    bool gone = false;
  };

  static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<CurlMulti*>(userp);
    if (self->shut_down_) return 0;
    auto it = self->sockets_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // The connection is idle (or about to close): stop watching it, but keep
      // it registered with the reactor until curl closes it, so that reusing a
      // pooled connection costs no re-registration.
      if (it != self->sockets_.end()) {
        it->second->what = 0;
        boost::system::error_code ec;
        it->second->desc.cancel(ec);
      }
      return 0;
    }
    if (it == self->sockets_.end())
      it = self->sockets_.emplace(fd, std::make_shared<Socket>(self->ctx_, fd)).first;
    // For example CURL_POLL_INOUT gets both a read and a write wait; a mask curl lowers later is
    // honoured when the pending waits re-arm.
    it->second->what = what;
    self->arm(it->second, fd);
    return 0;
  }

public:
  // curl closes its sockets through here (CURLOPT_CLOSESOCKETFUNCTION): the
  // descriptor leaves the reactor before its number can be reused.
  static int close_cb(void* clientp, curl_socket_t fd) {
    auto* self = static_cast<CurlMulti*>(clientp);
    if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
      auto sock = it->second;
      sock->gone = true;
      boost::system::error_code ec;
      sock->desc.cancel(ec);
      sock->desc.release();
      self->sockets_.erase(it);
    }
    return ::close(fd);
  }

private:
  // A negative time-out removes the timer and zero means act now; expires_after cancels the
  // previous wait, whose handler then sees an error and skips action().
  static int timer_cb(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<CurlMulti*>(userp);
    if (self->shut_down_) return 0;
    if (timeout_ms < 0) {
      self->timer_.cancel();
    } else if (timeout_ms == 0) {
      // Not from inside curl's own call: on the next turn of the loop.
      net::post(self->ctx_, [self] {
        if (!self->shut_down_) self->action(CURL_SOCKET_TIMEOUT, 0);
      });
    } else {
      self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
      self->timer_.async_wait([self](const boost::system::error_code& ec) {
        if (!ec && !self->shut_down_) self->action(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }

  // Each completed wait re-arms from the current mask, so after CURL_POLL_REMOVE set it to 0
  // nothing is posted and the socket stays known but unwatched; the captured shared_ptr keeps
  // Socket alive after its map entry is erased.
  void arm(const std::shared_ptr<Socket>& sock, curl_socket_t fd) {
    using wait_type = net::posix::descriptor_base::wait_type;
    if ((sock->what & CURL_POLL_IN) && !sock->waiting_in) {
      sock->waiting_in = true;
      sock->desc.async_wait(wait_type::wait_read, [this, sock, fd](boost::system::error_code ec) {
        sock->waiting_in = false;
        if (sock->gone || shut_down_) return;
        // This is the cancel from the CURL_POLL_REMOVE branch; re-arming checks what again.
        if (ec == net::error::operation_aborted) {
          arm(sock, fd);  // watched again if curl still (or again) wants it
          return;
        }
        action(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
        // action() may have closed this socket through close_cb, which sets gone; it is then not
        // watched again.
        if (!sock->gone) arm(sock, fd);
      });
    }
    if ((sock->what & CURL_POLL_OUT) && !sock->waiting_out) {
      sock->waiting_out = true;
      sock->desc.async_wait(wait_type::wait_write, [this, sock, fd](boost::system::error_code ec) {
        sock->waiting_out = false;
        if (sock->gone || shut_down_) return;
        if (ec == net::error::operation_aborted) {
          arm(sock, fd);  // watched again if curl still (or again) wants it
          return;
        }
        action(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
        if (!sock->gone) arm(sock, fd);
      });
    }
  }

  // Drives curl for the given socket or time-out, then drains the completion queue; each finished
  // transfer records its result and wakes its coroutine, and other message kinds are skipped.
  void action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      if (t) t->on_done(msg->data.result);
    }
  }

  net::io_context& ctx_;
  net::steady_timer timer_;
  CURLM* multi_ = nullptr;
  bool shut_down_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

net::execution_context::id CurlMulti::id;

// The limit is checked before appending, so buffered_ can pass it by one chunk: with 64 KiB
// allowed and 60 KiB waiting, a 16 KiB chunk is kept (76 KiB) and the next one pauses.
std::size_t write_cb(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t n = size * nmemb;
  if (!t->collect_all_ && t->buffered_.size() >= t->buffer_limit_) {
    t->paused_ = true;  // curl keeps the data and delivers it again on resume
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffered_.append(ptr, n);
  if (!t->collect_all_) t->notify();
  return n;
}

// Leading spaces and tabs go, and trailing CR and LF too, because header lines arrive with their
// line ends.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A status line resets head_, so a 1xx block is discarded; the reason is the text after the second
// space ("HTTP/1.1 200 OK" gives "OK", "HTTP/2 200" gives ""), and the status comes from curl at
// the blank line; fields after the head is done are ignored.
std::size_t header_cb(char* buffer, std::size_t size, std::size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::size_t n = size * nitems;
  const std::string_view line(buffer, n);
  if (line.starts_with("HTTP/")) {
    // A new header block (an interim 1xx answer may come first).
    t->head_ = ResponseHead{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const auto rest = line.substr(sp + 1);
      const auto sp2 = rest.find(' ');
      t->head_.reason = sp2 == std::string_view::npos ? "" : std::string(trim(rest.substr(sp2 + 1)));
    }
  } else if (trim(line).empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && !t->head_done_) {
      t->head_.status = static_cast<unsigned>(code);
      t->head_done_ = true;
      t->notify();
    }
  } else if (!t->head_done_) {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      t->head_.headers.add(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

// Runs once the connection is made and before the request goes out, which lets classify() tell
// connect failures from request failures.
int prereq_cb(void* clientp, char*, char*, int, int) {
  static_cast<Transfer*>(clientp)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

// Puts the shared store on each new SSL context; set1 adds a reference, so the Tls object keeps
// its own.
CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void* userptr) {
  auto* store = static_cast<X509_STORE*>(userptr);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace

// The handle leaves the multi handle before cleanup, and the header list is freed only after the
// easy handle that uses it.
Transfer::~Transfer() {
  multi_.remove(*this);
  if (easy_) curl_easy_cleanup(easy_);
  if (headers_) curl_slist_free_all(headers_);
}

// The request is kept as a member because POSTFIELDS points into request_.body without copying it.
bool Transfer::start(const HttpClientSettings& s, const HttpClient::Tls& tls, OutgoingRequest req) {
  request_ = std::move(req);
  buffer_limit_ = s.stream_buffer;
  easy_ = curl_easy_init();
  if (!easy_) return false;
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  // An empty Expect header stops curl from sending "Expect: 100-continue" and waiting for an
  // interim answer.
  headers_ = curl_slist_append(headers_, "Expect:");
  for (const auto& [name, value] : request_.headers)
    headers_ = curl_slist_append(headers_, (name + ": " + value).c_str());

  curl_easy_setopt(easy_, CURLOPT_URL, request_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_POST, 1L);
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
  curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.tcp_keepalive.count()));
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.tcp_keepalive.count()));
  // Proxy CONNECT answers are kept out of header_cb, so it sees only the server's head.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &prereq_cb);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::close_cb);
  // The close callback gets the multi handle so it can find and drop the socket's reactor entry.
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, &multi_);
  // TLS: verify against the system store loaded once at start, instead of
  // reading the bundle again for every new connection.
  if (tls.store) {
    // Without a bundle file or directory, verification uses only the store installed by
    // ssl_ctx_cb.
    curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_FUNCTION, &ssl_ctx_cb);
    curl_easy_setopt(easy_, CURLOPT_SSL_CTX_DATA, tls.store);
  }
  multi_.add(*this);
  // False when the multi handle refused the easy handle; the destructor then skips removal.
  return added_;
}

ResponseStream::ResponseStream(std::unique_ptr<Transfer> transfer)
    : transfer_(std::move(transfer)) {}
ResponseStream::~ResponseStream() = default;

const ResponseHead& ResponseStream::head() const { return transfer_->head_; }

// True when there is data to hand out or the transfer is over, where next() returns the end or the
// error at once.
bool ResponseStream::ready() const { return !transfer_->buffered_.empty() || transfer_->done_; }

bool ResponseStream::ended() const {
  // A failed transfer never counts as ended, even after all its data was handed out.
  return transfer_->done_ && transfer_->result_ == CURLE_OK && transfer_->buffered_.empty();
}

// Swapping hands out everything waiting in one piece and gives buffered_ back the old buffer's
// storage; buffered data is always handed out before an error is reported.
net::awaitable<Result<std::optional<std::string_view>, HttpError>> ResponseStream::next() {
  Transfer& t = *transfer_;
  for (;;) {
    if (!t.buffered_.empty()) {
      t.current_.clear();
      std::swap(t.current_, t.buffered_);
      t.resume();  // may deliver more at once; it lands in buffered_
      co_return std::optional<std::string_view>(t.current_);
    }
    if (t.done_) {
      if (t.result_ != CURLE_OK) co_return t.error();
      co_return std::optional<std::string_view>{};
    }
    // A paused transfer must be resumed before waiting, or no further data or completion could
    // arrive.
    t.resume();
    if (!co_await t.wait()) co_return t.cancelled();
  }
}

net::awaitable<Result<std::string, HttpError>> ResponseStream::read_to_end() {
  Transfer& t = *transfer_;
  // Data already buffered but not handed out is part of the result; the piece last returned by
  // next() is not.
  t.collect_all_ = true;
  t.resume();
  while (!t.done_) {
    if (!co_await t.wait()) co_return t.cancelled();
  }
  if (t.result_ != CURLE_OK) co_return t.error();
  co_return std::move(t.buffered_);
}

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientSettings settings) {
  // curl_global_init runs once per process; its result is kept, so a failure is returned to every
  // later call.
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return std::string(curl_easy_strerror(init));

  auto tls = std::make_shared<Tls>();
  // The trust store comes from OpenSSL's default certificate locations.
  tls->store = X509_STORE_new();
  if (!tls->store || X509_STORE_set_default_paths(tls->store) != 1)
    return std::string("failed to load the system's trusted certificates");
  return std::shared_ptr<HttpClient>(new HttpClient(settings, std::move(tls)));
}

HttpClient::~HttpClient() = default;

net::awaitable<Result<std::unique_ptr<ResponseStream>, HttpError>> HttpClient::post(
    OutgoingRequest request) const {
  auto ex = co_await net::this_coro::executor;
  // The io_context of the calling coroutine is found through its executor, and its CurlMulti is
  // created there on first use.
  auto& ctx = static_cast<net::io_context&>(net::query(ex, net::execution::context));
  auto& multi = net::use_service<CurlMulti>(ctx);
  auto t = std::make_unique<Transfer>(multi, ctx);
  // The URL is copied before the request is moved so the error text can still name it.
  const std::string url = request.url;
  if (!t->start(settings_, *tls_, std::move(request))) {
    HttpError e;
    e.kind = HttpError::Kind::Builder;
    e.message = fmt::format("builder error for url ({})", url);
    e.causes.push_back("the transfer could not be set up");
    co_return e;
  }
  // Returns as soon as a final head is complete; a transfer that ends well without one becomes
  // missing_head().
  for (;;) {
    if (t->head_done_) co_return std::make_unique<ResponseStream>(std::move(t));
    if (t->done_) {
      if (t->result_ != CURLE_OK) co_return t->error();
      co_return t->missing_head();
    }
    if (!co_await t->wait()) co_return t->cancelled();
  }
}

}  // namespace ostrel::server
