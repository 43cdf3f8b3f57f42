/*
 * Books request and token counts into one Stats record, both as process-wide totals and per model
 * name, and renders them as the compact JSON statistics report. Each record_* method first gets or
 * creates the model's entry through model_entry, then adds to one family of totals and to that
 * entry; callers run them inside SharedStats::write. SharedCounter keeps the processed-request
 * count behind a lock of its own. The report reads the counter, releases it, then formats a single
 * Stats under the statistics' read lock, writing every object's keys by hand in byte order.
 */
#include "server/stats.hpp"

#include "config/config.hpp"
#include "types/json_writer.hpp"

namespace ostrel::server {

ModelStats& Stats::model_entry(std::string_view model) {
  // Heterogeneous lookup first, so the name is copied only for a new entry.
  if (auto it = per_model.find(model); it != per_model.end()) return it->second;
  // The find above failed, so emplace always inserts here and .first->second is the new all-zero
  // entry; the first booking for a name starts from {0, 0, 0, 0}.
  return per_model.emplace(std::string(model), ModelStats{}).first->second;
}

void Stats::record_llm(std::string_view model, std::uint64_t input_tokens,
                       std::uint64_t output_tokens) {
  // The entry is fetched before any total changes, so if creating it throws, no total has moved
  // without its per-model counterpart.
  ModelStats& entry = model_entry(model);
  llm_requests += 1;
  llm_input_tokens += input_tokens;
  llm_output_tokens += output_tokens;
  // The entry's input and output token fields are shared with record_remote, so a model name
  // answered both locally and upstream sums both sources in one entry.
  entry.requests += 1;
  entry.input_tokens += input_tokens;
  entry.output_tokens += output_tokens;
}

void Stats::record_remote(std::string_view model, std::uint64_t input_tokens,
                          std::uint64_t output_tokens) {
  ModelStats& entry = model_entry(model);
  remote_requests += 1;
  remote_input_tokens += input_tokens;
  remote_output_tokens += output_tokens;
  entry.requests += 1;
  entry.input_tokens += input_tokens;
  entry.output_tokens += output_tokens;
}

// A bypass books no tokens, only the two request counts.
void Stats::record_bypass(std::string_view model) {
  ModelStats& entry = model_entry(model);
  bypass_requests += 1;
  entry.requests += 1;
}

// No token field is touched here; remote_stream_input_tokens and remote_stream_output_tokens are
// not changed by this method.
void Stats::record_stream(std::string_view model) {
  ModelStats& entry = model_entry(model);
  remote_stream_requests += 1;
  entry.stream_requests += 1;
}

void Stats::record_llm_stream(std::string_view model) {
  ModelStats& entry = model_entry(model);
  llm_stream_requests += 1;
  entry.stream_requests += 1;
}

Stats SharedStats::snapshot() const {
  // The lambda returns Stats by value, so the whole copy, map included, is made before the read
  // lock is released.
  return read([](const Stats& s) { return s; });
}

std::uint64_t SharedCounter::increment() {
  std::unique_lock lock(mutex_);
  // Pre-increment returns the new value, so the first call returns 1.
  return ++value_;
}

std::uint64_t SharedCounter::get() const {
  std::shared_lock lock(mutex_);
  return value_;
}

std::string stats_report_body(const Stats& s, std::uint64_t requests_processed,
                              const StatsReportSettings& settings) {
  // Keys are written in alphabetical order by hand; the test checks the order.
  const std::uint64_t remote_total_input = s.remote_input_tokens + s.remote_stream_input_tokens;
  // Each remote total joins the non-streaming and streaming counts, e.g. 10 input plus 5 stream
  // input gives total_input_tokens 15.
  const std::uint64_t remote_total_output = s.remote_output_tokens + s.remote_stream_output_tokens;
  // One sum of all four local counters, e.g. 100 + 20 + 30 + 7 = 157; unlike remote, no separate
  // input and output totals are reported.
  const std::uint64_t llm_total = s.llm_input_tokens + s.llm_output_tokens +
                                  s.llm_stream_input_tokens + s.llm_stream_output_tokens;

  std::string out;
  // A size guess only: 768 bytes plus 128 per model, e.g. 1152 for three models; the string grows
  // past it if needed.
  out.reserve(768 + s.per_model.size() * 128);
  json::Writer w(out);
  w.begin_object();
  w.key("image_pipeline_enabled").boolean(settings.image_pipeline_enabled);

  w.key("llm").begin_object();
  w.key("input_tokens").uinteger(s.llm_input_tokens);
  w.key("output_tokens").uinteger(s.llm_output_tokens);
  w.key("requests").uinteger(s.llm_requests);
  w.key("stream_input_tokens").uinteger(s.llm_stream_input_tokens);
  w.key("stream_output_tokens").uinteger(s.llm_stream_output_tokens);
  w.key("stream_requests").uinteger(s.llm_stream_requests);
  w.key("total_tokens").uinteger(llm_total);
  w.end_object();

  w.key("local").begin_object();
  w.key("input_tokens_estimated").uinteger(s.local_input_tokens_estimated);
  w.key("requests").uinteger(s.local_requests);
  w.end_object();

  // "local_llm" follows "local" because a key that is a prefix of another sorts first.
  w.key("local_llm").string(settings.llm_endpoint);

  // std::map orders the names by their bytes: the members come out sorted.
  w.key("per_model").begin_object();
  for (const auto& [name, m] : s.per_model) {
    w.key(name).begin_object();
    w.key("input_tokens").uinteger(m.input_tokens);
    w.key("output_tokens").uinteger(m.output_tokens);
    w.key("requests").uinteger(m.requests);
    w.key("stream_requests").uinteger(m.stream_requests);
    // Example: 40 input and 60 output tokens give total_tokens 100.
    w.key("total_tokens").uinteger(m.input_tokens + m.output_tokens);
    w.end_object();
  }
  w.end_object();

  w.key("remote").begin_object();
  // Within "remote", byte order puts "stream_mid_errors" between "stream_input_tokens" and
  // "stream_output_tokens" (i < m < o).
  w.key("bypass_requests").uinteger(s.bypass_requests);
  w.key("input_tokens").uinteger(s.remote_input_tokens);
  w.key("output_tokens").uinteger(s.remote_output_tokens);
  w.key("requests").uinteger(s.remote_requests);
  w.key("stream_input_tokens").uinteger(s.remote_stream_input_tokens);
  w.key("stream_mid_errors").uinteger(s.stream_mid_errors);
  w.key("stream_output_tokens").uinteger(s.remote_stream_output_tokens);
  w.key("stream_requests").uinteger(s.remote_stream_requests);
  w.key("total_input_tokens").uinteger(remote_total_input);
  w.key("total_output_tokens").uinteger(remote_total_output);
  w.key("total_tokens").uinteger(remote_total_input + remote_total_output);
  w.end_object();

  // "requests_processed" follows "remote" because "rem" sorts before "req".
  w.key("requests_processed").uinteger(requests_processed);
  w.key("tool_execution_enabled").boolean(settings.tool_execution_enabled);
  w.key("upstream").string(settings.upstream_url);
  w.end_object();
  return out;
}

std::string stats_report_body(const SharedStats& stats, const SharedCounter& counter,
                              const StatsReportSettings& settings) {
  // The counter first, its lock released before the statistics' lock is taken.
  const std::uint64_t processed = counter.get();
  // The lambda captures processed and settings by reference; both outlive the read call.
  return stats.read([&](const Stats& s) { return stats_report_body(s, processed, settings); });
}

StatsReportSettings stats_report_settings(const Config& config) {
  // Initialises in member order: upstream_url, llm_endpoint, then the two flags; the two views
  // point into config's strings.
  return {config.server.upstream_url, config.llm.endpoint, config.image_pipeline.enabled,
          config.tool_execution.enabled};
}

std::string stats_report_body(const SharedStats& stats, const SharedCounter& counter,
                              const Config& config) {
  // The temporary settings live until the full expression ends, so their views stay valid while
  // the report is built and the returned string owns its bytes.
  return stats_report_body(stats, counter, stats_report_settings(config));
}

}  // namespace ostrel::server
