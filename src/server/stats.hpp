// Request and token statistics since the process started, the processed-request
// counter, and the "/stats" report built from them. Pure code: no I/O here.
//
// Locking: the statistics and the counter each live behind their own
// reader-writer lock (`SharedStats`, `SharedCounter`). A lock is held only for
// the few additions of one update or for building one report in memory, never
// across a network wait, and never both at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel {
struct Config;
}

namespace ostrel::server {

// The counts booked under one model name.
struct ModelStats {
  std::uint64_t requests = 0;         // non-streaming requests (local, remote, bypassed)
  std::uint64_t input_tokens = 0;     // prompt tokens, streaming and non-streaming
  std::uint64_t output_tokens = 0;    // completion tokens, streaming and non-streaming
  std::uint64_t stream_requests = 0;  // streams

  friend bool operator==(const ModelStats&, const ModelStats&) = default;
};

// All counts only grow. The booking operations and the direct field updates are
// made with the write lock of the owning `SharedStats` held (see `SharedStats::write`).
struct Stats {
  // Ordered by the bytes of the name, which is the order of the report's keys.
  std::map<std::string, ModelStats, std::less<>> per_model;

  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;

  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;

  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;

  // The entry of `model`, created with zeros when absent. The name is copied
  // only when the entry is created. The reference stays valid (entries are never
  // removed) but may only be used while the write lock is held.
  ModelStats& model_entry(std::string_view model);

  // A non-streaming answer of the local model: llm_requests + 1 and its tokens;
  // entry: requests + 1 and the tokens.
  void record_llm(std::string_view model, std::uint64_t input_tokens, std::uint64_t output_tokens);
  // A non-streaming answer of the upstream: remote_requests + 1 and its tokens;
  // entry: requests + 1 and the tokens.
  void record_remote(std::string_view model, std::uint64_t input_tokens,
                     std::uint64_t output_tokens);
  // A bypassed request: bypass_requests + 1; entry: requests + 1.
  void record_bypass(std::string_view model);
  // A stream for the upstream: remote_stream_requests + 1; entry: stream_requests + 1.
  void record_stream(std::string_view model);
  // A stream for the local model: llm_stream_requests + 1; entry: stream_requests + 1.
  void record_llm_stream(std::string_view model);
};

// One `Stats` behind a reader-writer lock. Share it by handle
// (std::shared_ptr<SharedStats>); it is neither copyable nor movable.
//
// std::shared_mutex has no poisoning: an update that throws (only allocation
// failure can) releases the lock on unwinding, and later readers and writers
// see whatever additions were made before the throw.
class SharedStats {
public:
  SharedStats() = default;
  SharedStats(const SharedStats&) = delete;
  SharedStats& operator=(const SharedStats&) = delete;

  // Runs `f(Stats&)` under the write lock and returns its result by value (a
  // reference into the statistics cannot escape the lock). `f` must be short and
  // must not block, wait on the network or take the counter's lock.
  template <class F>
  auto write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(stats_);
  }

  // Runs `f(const Stats&)` under the read lock and returns its result. Same
  // rules as `write`; concurrent readers proceed together.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(stats_));
  }

  // A copy of the statistics taken under the read lock.
  Stats snapshot() const;

private:
  mutable std::shared_mutex mutex_;
  Stats stats_;
};

// The processed-request counter behind its own reader-writer lock. Share it by
// handle (std::shared_ptr<SharedCounter>).
class SharedCounter {
public:
  SharedCounter() = default;
  SharedCounter(const SharedCounter&) = delete;
  SharedCounter& operator=(const SharedCounter&) = delete;

  // Adds 1 under the write lock; returns the new value.
  std::uint64_t increment();
  // The value, read under the read lock.
  std::uint64_t get() const;

private:
  mutable std::shared_mutex mutex_;
  std::uint64_t value_ = 0;
};

// The configuration values that the report shows. Views: they must outlive the
// call that takes them.
struct StatsReportSettings {
  std::string_view upstream_url;       // server.upstream-url
  std::string_view llm_endpoint;       // llm.endpoint
  bool image_pipeline_enabled = true;  // image-pipeline.enabled
  bool tool_execution_enabled = true;  // tool-execution.enabled
};

// The report's settings taken from the configuration; the views point into
// `config`, which must outlive the result.
StatsReportSettings stats_report_settings(const Config& config);

// The "/stats" JSON body for the given numbers: compact, the keys of every
// object in alphabetical (byte) order, the sums taken in unsigned 64-bit
// arithmetic. Takes no lock.
std::string stats_report_body(const Stats& stats, std::uint64_t requests_processed,
                              const StatsReportSettings& settings);

// The "/stats" JSON body for the shared state: reads the counter under its read
// lock and releases it, then builds the whole report under the read lock of the
// statistics, so that every statistic in it comes from one moment. The two
// locks are never held together.
std::string stats_report_body(const SharedStats& stats, const SharedCounter& counter,
                              const StatsReportSettings& settings);
std::string stats_report_body(const SharedStats& stats, const SharedCounter& counter,
                              const Config& config);

}  // namespace ostrel::server
