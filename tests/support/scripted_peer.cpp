/*
 * ScriptedPeer is a loopback HTTP server on a kernel-chosen port. An acceptor thread starts one
 * worker per connection. Each worker reads requests, records them, takes the next Answer from the
 * script and writes it, possibly pausing at gates and ending as the Answer's End mode says. Once
 * the script runs out the last answer repeats. mu_ guards the script, the received list and the
 * connection, completed and abandoned counters, and cv_ signals changes to the wait_for_* methods.
 * The destructor sets stopping_, shuts the sockets, opens every gate and joins the threads.
 */
#include "support/scripted_peer.hpp"

#include "support/http_text.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

namespace ostrel::test {

namespace {


bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads more bytes into `buf`; false when the client closed or failed.
bool fill(int fd, std::string& buf) {
  char tmp[16384];
  for (;;) {
    const auto n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

// The zero timeout makes this a non-blocking check. POLLRDHUP reports that the client half-closed
// or left.
bool client_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// buf lives as long as the connection, so bytes past one request are kept for the next.
std::optional<ReceivedRequest> read_request(int fd, std::string& buf) {
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill(fd, buf)) return std::nullopt;
  ReceivedRequest req;
  std::string_view head(buf.data(), head_end);
  auto eol = head.find("\r\n");
  const auto request_line = head.substr(0, eol);
  const auto sp1 = request_line.find(' ');
  // rfind finds the space before the version, so the target is everything between the two spaces.
  const auto sp2 = request_line.rfind(' ');
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    const auto line = head.substr(0, eol);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos)
      req.headers.emplace_back(lower(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  }
  buf.erase(0, head_end + 4);

  // Only an exact "chunked" value is decoded this way. Without either framing header the body
  // stays empty.
  if (auto te = req.header("transfer-encoding"); te && lower(*te) == "chunked") {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buf.find("\r\n")) == std::string::npos)
        if (!fill(fd, buf)) return std::nullopt;
      std::size_t size = 0;
      std::from_chars(buf.data(), buf.data() + line_end, size, 16);
      buf.erase(0, line_end + 2);
      while (buf.size() < size + 2)
        if (!fill(fd, buf)) return std::nullopt;
      req.body.append(buf, 0, size);
      buf.erase(0, size + 2);
      if (size == 0) break;
    }
  } else if (auto cl = req.header("content-length")) {
    std::size_t size = 0;
    std::from_chars(cl->data(), cl->data() + cl->size(), size);
    while (buf.size() < size)
      if (!fill(fd, buf)) return std::nullopt;
    req.body = buf.substr(0, size);
    buf.erase(0, size);
  }
  return req;
}

}  // namespace

void Gate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  // Notified after unlocking. The flag is never reset, so later waits succeed at once.
  cv_.notify_all();
}

bool Gate::wait(int timeout_ms) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return open_; });
}

bool Gate::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  const auto key = lower(name);
  for (const auto& [n, v] : headers)
    if (n == key) return v;
  return std::nullopt;
}

// Any status other than 200 gets the reason "Status".
Answer Answer::json(unsigned status, std::string body) {
  Answer a;
  a.status = status;
  a.reason = status == 200 ? "OK" : "Status";
  a.headers = {{"Content-Type", "application/json"}};
  a.body.push_back({std::move(body), nullptr});
  return a;
}

Answer Answer::sse(std::vector<std::string> events) {
  Answer a;
  a.headers = {{"Content-Type", "text/event-stream"}};
  a.chunked = true;
  for (auto& e : events) a.body.push_back({std::move(e), nullptr});
  return a;
}

// addr is zeroed, so the port is 0 and the kernel picks one, read back below with getsockname.
ScriptedPeer::ScriptedPeer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 128);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The acceptor starts last, after port_ and the listening socket are ready.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Shutting the client sockets wakes workers blocked in recv. Opening every gate
// releases hold, which then sees stopping_. Shutting the listening socket makes accept4 return so
// accept_loop can exit. Workers are joined after the acceptor, because only the acceptor adds to
// workers_.
ScriptedPeer::~ScriptedPeer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& g : gates_) g->open();
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

std::string ScriptedPeer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void ScriptedPeer::push(Answer answer) {
  std::lock_guard lock(mu_);
  // Every gate is remembered so the destructor can open it, even for answers not yet served.
  if (answer.head_gate) gates_.push_back(answer.head_gate);
  for (auto& p : answer.body)
    if (p.gate) gates_.push_back(p.gate);
  script_.push_back(std::move(answer));
}

std::vector<ReceivedRequest> ScriptedPeer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool ScriptedPeer::wait_for_requests(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return received_.size() >= n; });
}

std::size_t ScriptedPeer::abandoned() const {
  std::lock_guard lock(mu_);
  return abandoned_;
}

std::size_t ScriptedPeer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::size_t ScriptedPeer::completed() const {
  std::lock_guard lock(mu_);
  return completed_;
}

bool ScriptedPeer::wait_for_completed(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return completed_ >= n; });
}

bool ScriptedPeer::wait_for_abandoned(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return abandoned_ >= n; });
}

Answer ScriptedPeer::next_answer() {
  std::lock_guard lock(mu_);
  if (!script_.empty()) {
    last_ = std::move(script_.front());
    script_.pop_front();
  }
  // If no answer was ever pushed, every request gets a 500 JSON error.
  if (!last_) return Answer::json(500, R"({"error":"no scripted answer"})");
  return *last_;
}

void ScriptedPeer::accept_loop() {
  for (;;) {
    // accept4 blocks without the lock, and the lock is taken only to record the result.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      // EINTR and ECONNABORTED retry. Any other error, or stopping, ends the loop.
      if (stopping_ || (errno != EINTR && errno != ECONNABORTED)) return;
      continue;
    }
    open_fds_.push_back(fd);
    ++connections_;
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedPeer::serve(int fd) {
  auto abandon = [&] {
    std::lock_guard lock(mu_);
    ++abandoned_;
    cv_.notify_all();
  };
  // Waits for a gate while watching the client; false when it left or the peer stops.
  auto hold = [&](const std::shared_ptr<Gate>& gate) {
    while (!gate->wait(20)) {
      if (client_gone(fd)) {
        abandon();
        return false;
      }
    }
    // A gate opened by the destructor gives false here, so the worker stops.
    std::lock_guard lock(mu_);
    return !stopping_;
  };

  std::string buf;
  for (;;) {
    auto req = read_request(fd, buf);
    if (!req) break;
    {
      std::lock_guard lock(mu_);
      received_.push_back(std::move(*req));
    }
    cv_.notify_all();
    Answer a = next_answer();

    // Sends no response at all. Every 100 ms the worker checks whether the client left, counting
    // that as abandoned, or whether the peer is stopping.
    if (a.end == Answer::End::Never) {
      for (;;) {
        pollfd p{fd, POLLRDHUP, 100};
        ::poll(&p, 1, 100);
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          abandon();
          break;
        }
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
      break;
    }
    if (a.head_gate && !hold(a.head_gate)) break;

    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", a.status, a.reason);
    for (const auto& [n, v] : a.headers) head += fmt::format("{}: {}\r\n", n, v);
    if (a.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else if (a.content_length || a.end != Answer::End::Close) {
      std::size_t len = 0;
      for (const auto& p : a.body) len += p.bytes.size();
      head += fmt::format("Content-Length: {}\r\n", a.content_length.value_or(len));
    }
    if (a.end == Answer::End::Close) head += "Connection: close\r\n";
    head += "\r\n";
    bool ok = send_all(fd, head);
    for (const auto& p : a.body) {
      if (!ok) break;
      if (p.gate && !hold(p.gate)) {
        ok = false;
        break;
      }
      // An empty piece only serves as a gate pause. Sent chunked, it would read as the terminating
      // chunk.
      if (p.bytes.empty()) continue;
      // Example: "hello" goes out as "5\r\nhello\r\n".
      ok = a.chunked ? send_all(fd, fmt::format("{:x}\r\n{}\r\n", p.bytes.size(), p.bytes))
                     : send_all(fd, p.bytes);
      if (!ok) abandon();
    }
    if (!ok) break;
    // A zero linger makes the close below send a reset. The answer is then not counted as
    // completed and gets no terminating chunk.
    if (a.end == Answer::End::Reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    if (a.chunked && !send_all(fd, "0\r\n\r\n")) break;
    {
      std::lock_guard lock(mu_);
      ++completed_;
    }
    cv_.notify_all();
    if (a.end == Answer::End::Close) break;
  }
  {
    std::lock_guard lock(mu_);
    // The fd is removed before closing, so the destructor never shuts down a number reused by a
    // later connection.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

}  // namespace ostrel::test
