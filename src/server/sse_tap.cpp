/*
 * Wraps an upstream response stream so that each chunk passes through unchanged while its bytes
 * are counted and its usage lines are booked into shared statistics. next() reads from the inner
 * stream, logs the end or any failure other than a cancel, and feeds each chunk to an
 * SseLineScanner whose callback calls book. Elapsed time is measured from construction.
 */
#include "server/sse_tap.hpp"

#include "main/logging.hpp"
#include "server/fast_routing.hpp"
#include "server/local_budget.hpp"

namespace ostrel::server {

namespace net = boost::asio;

SseTapStream::SseTapStream(std::unique_ptr<ResponseStream> inner,
                           std::shared_ptr<SharedStats> stats, std::string model, bool local)
    : inner_(std::move(inner)),
      stats_(std::move(stats)),
      model_(std::move(model)),
      local_(local),
      start_(std::chrono::steady_clock::now()) {}

float SseTapStream::elapsed() const { return seconds_since(start_); }

void SseTapStream::book(const UsageCounts& usage) {
  // Under the stats write access, usage goes to either the local or the remote stream totals, and
  // also to the per-model entry keyed by model_.
  stats_->write([&](Stats& s) {
    if (local_) {
      s.llm_stream_input_tokens += usage.prompt_tokens;
      s.llm_stream_output_tokens += usage.completion_tokens;
    } else {
      s.remote_stream_input_tokens += usage.prompt_tokens;
      s.remote_stream_output_tokens += usage.completion_tokens;
    }
    auto& entry = s.model_entry(model_);
    entry.input_tokens += usage.prompt_tokens;
    entry.output_tokens += usage.completion_tokens;
  });
}

net::awaitable<Result<std::optional<std::string_view>, HttpError>> SseTapStream::next() {
  auto item = co_await inner_->next();
  if (!item) {
    const HttpError& e = item.error();
    // A cancelled read means the client left, so it is neither logged nor counted.
    if (e.kind != HttpError::Kind::Cancelled) {
      logging::logger("ostrel::server")
          ->error("Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} "
                  "timeout={}): {}",
                  model_, elapsed(), bytes_, e.is_connect, e.is_timeout, error_chain(e));
      stats_->write([](Stats& s) { ++s.stream_mid_errors; });
    }
    co_return item;
  }
  if (!*item) {
    logging::logger("ostrel::server")
        ->info("Stream complete (model={} elapsed={:.1f}s bytes={})", model_, elapsed(), bytes_);
    co_return item;
  }
  const std::string_view chunk = **item;
  bytes_ += chunk.size();
  // book may run zero or several times for one chunk, once for each completed line that reports
  // usage; a line split across chunks is booked when its last piece arrives.
  scanner_.feed(chunk, [this](const UsageCounts& usage) { book(usage); });
  co_return item;
}

}  // namespace ostrel::server
