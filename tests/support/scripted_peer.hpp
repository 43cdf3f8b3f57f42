// ScriptedPeer: a small HTTP/1.1 server on 127.0.0.1:0 standing in for the
// upstream API or the local model server. It records every request it receives
// and answers each from a script: any status, headers and body pieces, with
// gates that hold a piece until the test opens them, a reset or a close
// mid-answer, or no answer at all. Runs on its own threads; no fixed ports.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::test {

// A one-shot event that a test opens and the peer waits on (never a sleep).
class Gate {
public:
  void open();
  // Waits until opened or the peer shuts down; false on shut-down or after `timeout_ms`.
  bool wait(int timeout_ms = 30000);
  bool is_open() const;

private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

struct Answer {
  enum class End {
    Complete,  // write everything, keep the connection for the next request
    Close,     // write everything, then close (no length: close-delimited unless given)
    Reset,     // write the pieces, then reset the connection (RST)
    Never,     // read the request, answer nothing; wait until the client leaves
  };
  struct Piece {
    std::string bytes;
    std::shared_ptr<Gate> gate;  // when set, the piece waits for it
  };

  unsigned status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<Piece> body;
  bool chunked = false;                     // Transfer-Encoding: chunked, a chunk per piece
  std::optional<std::size_t> content_length; // default: the real length (unless chunked/Close)
  std::shared_ptr<Gate> head_gate;          // when set, even the head waits for it
  End end = End::Complete;

  // A JSON answer with the given status and body.
  static Answer json(unsigned status, std::string body);
  // An event stream: chunked, one piece per element.
  static Answer sse(std::vector<std::string> events);
};

class ScriptedPeer {
public:
  ScriptedPeer();
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Answers for the coming requests, in order; when the script runs out the
  // last answer is repeated (a 500 when there was none).
  void push(Answer answer);

  // Every request received so far.
  std::vector<ReceivedRequest> received() const;
  // Waits until `n` requests have arrived; false after the bound.
  bool wait_for_requests(std::size_t n, int timeout_ms = 30000) const;
  // Connections whose client went away while the peer was still answering or
  // holding the answer back (Never, or a gated piece).
  std::size_t abandoned() const;
  // Connections accepted so far.
  std::size_t connections() const;
  // Answers written to their end.
  std::size_t completed() const;
  bool wait_for_completed(std::size_t n, int timeout_ms = 30000) const;
  bool wait_for_abandoned(std::size_t n, int timeout_ms = 30000) const;

private:
  void accept_loop();
  void serve(int fd);
  Answer next_answer();

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<Answer> script_;
  std::optional<Answer> last_;
  std::vector<ReceivedRequest> received_;
  std::size_t abandoned_ = 0;
  std::size_t connections_ = 0;
  std::size_t completed_ = 0;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::shared_ptr<Gate>> gates_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

}  // namespace ostrel::test
