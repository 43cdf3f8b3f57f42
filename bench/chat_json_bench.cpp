// Reading and writing chat-completion requests: a typical 2.2 KB body (system
// prompt, user message with code, assistant turn, user turn) and a body just
// under the 2 MiB request limit. Targets: read + write within 5 us and 2 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "types/chat_json.hpp"

namespace {

std::string small_body() {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/bench/data/chat_request_2k.json",
                   std::ios::binary);
  std::string s{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  if (s.empty()) std::abort();
  return s;
}

// A conversation of ~2 MiB whose user message carries source code written as
// JSON (`code_json`, already escaped).
std::string large_body(const std::string& code_json) {
  return R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"You are a careful )"
         R"(senior C++ engineer."},{"role":"user","content":"Review this file:\n```cpp\n)" +
         code_json +
         R"(```"},{"role":"assistant","content":"The cache lookup copies the key."},)"
         R"({"role":"user","content":"Fix it."}],"temperature":0.2,"max_tokens":512,"stream":false})";
}

std::string repeat_to_2m(std::string_view unit) {
  std::string s;
  while (s.size() < 2 * 1024 * 1024 - 4096) s += unit;
  return s;
}

// Ordinary source code: an escape (newline, quote) every 30 bytes or so, a
// little non-ASCII.
std::string code_body() {
  return large_body(repeat_to_2m(
      R"(// Looks the key up in the cache and loads it on a miss.\n)"
      R"(std::string Cache::get(const std::string& key) {\n)"
      R"(  std::lock_guard<std::mutex> lock(mutex_);\n)"
      R"(  if (auto it = entries_.find(key); it != entries_.end()) {\n)"
      R"(    ++hits_;\n    return it->second.value;\n  }\n)"
      R"(  log_.info(\"cache miss for {} ()"
      "\xC3\xA9t\xC3\xA9"
      R"()\", key);\n)"
      R"(  auto value = loader_(key);\n)"
      R"(  entries_.emplace(key, Entry{value, clock_.now()});\n  return value;\n}\n\n)"));
}

// Worst case: an escape every 13 bytes.
std::string escape_heavy_body() {
  return large_body(repeat_to_2m(R"(    if (it != end) { log(\"hit \\\"\" + key + \"\\\" )"
                                 "\xC3\xA9"  // a non-ASCII letter, written raw
                                 R"(\"); return it->second; }\n)"));
}

void check_round_trip(benchmark::State& state, const std::string& body) {
  auto r = ostrel::parse_chat_completion_request(body);
  if (!r) {
    state.SkipWithError(r.error().detail().c_str());
    return;
  }
  if (ostrel::to_json(*r) != body) state.SkipWithError("round trip is not exact");
}

void read_write(benchmark::State& state, const std::string& body) {
  check_round_trip(state, body);
  std::string out;
  for (auto _ : state) {
    auto r = ostrel::parse_chat_completion_request(body);
    out.clear();
    ostrel::write_json(out, *r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void read_only(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    auto r = ostrel::parse_chat_completion_request(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void write_only(benchmark::State& state, const std::string& body) {
  const auto r = ostrel::parse_chat_completion_request(body);
  std::string out;
  for (auto _ : state) {
    out.clear();
    ostrel::write_json(out, *r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ChatRequestReadWrite2K(benchmark::State& state) { read_write(state, small_body()); }
void BM_ChatRequestRead2K(benchmark::State& state) { read_only(state, small_body()); }
void BM_ChatRequestWrite2K(benchmark::State& state) { write_only(state, small_body()); }
void BM_ChatRequestReadWrite2M(benchmark::State& state) { read_write(state, code_body()); }
void BM_ChatRequestRead2M(benchmark::State& state) { read_only(state, code_body()); }
void BM_ChatRequestWrite2M(benchmark::State& state) { write_only(state, code_body()); }
void BM_ChatRequestReadWrite2MEscapeHeavy(benchmark::State& state) {
  read_write(state, escape_heavy_body());
}

BENCHMARK(BM_ChatRequestReadWrite2K);
BENCHMARK(BM_ChatRequestRead2K);
BENCHMARK(BM_ChatRequestWrite2K);
BENCHMARK(BM_ChatRequestReadWrite2M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatRequestRead2M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatRequestWrite2M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatRequestReadWrite2MEscapeHeavy)->Unit(benchmark::kMicrosecond);

}  // namespace
