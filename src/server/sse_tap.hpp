// SseTapStream: relays a model server's event stream chunk by chunk, unchanged,
// and books the token usage its "data: " lines report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "server/http_client.hpp"
#include "server/sse_scanner.hpp"
#include "server/stats.hpp"

namespace ostrel::server {

class SseTapStream {
public:
  // Takes over the answer whose head has just arrived. `model` keys the
  // per-model statistics; `local` chooses the local or remote stream counters.
  SseTapStream(std::unique_ptr<ResponseStream> inner, std::shared_ptr<SharedStats> stats,
               std::string model, bool local);

  // The next chunk exactly as it arrived (valid until the next call), nullopt at
  // the end, or the transport error that cut the stream. The end and a failure
  // are logged (a failure is also counted); a cancelled read (the client left)
  // is passed on silently.
  boost::asio::awaitable<Result<std::optional<std::string_view>, HttpError>> next();

  std::uint64_t bytes_relayed() const { return bytes_; }
  // Whether next() would complete without waiting.
  bool ready() const { return inner_->ready(); }
  // Whether the stream has ended well and every chunk was handed out (the
  // next call of next() reports the end).
  bool ended() const { return inner_->ended(); }

private:
  void book(const UsageCounts& usage);
  float elapsed() const;

  std::unique_ptr<ResponseStream> inner_;
  std::shared_ptr<SharedStats> stats_;
  std::string model_;
  bool local_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  SseLineScanner scanner_;
};

}  // namespace ostrel::server
