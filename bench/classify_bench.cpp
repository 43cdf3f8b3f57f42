// The keyword classifier and the local-budget cut on large conversations.
// Targets: cost linear in the size of what is looked at, and no copy of the
// messages that are not kept.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "intent/fast_classifier.hpp"
#include "server/local_budget.hpp"

namespace {

using ostrel::ChatMessage;
using ostrel::MessageRole;

// Filler text that contains none of the classifier's keywords, so the
// classifier has to test every keyword against the whole text.
constexpr std::string_view kAscii =
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
    "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
    "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. ";
constexpr std::string_view kAccented =
    "Gr\xC3\xB6\xC3\x9F"
    "e \xC3\x9C"
    "bung \xC3\x89"
    "COLE na\xC3\xAFve fa\xC3\xA7"
    "ade "
    "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 Lorem ipsum dolor sit amet, consectetur adipiscing. ";

std::string filler(std::string_view unit, std::size_t bytes) {
  std::string s;
  s.reserve(bytes + unit.size());
  while (s.size() < bytes) s += unit;
  s.resize(bytes);
  // Cut back to a character boundary.
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

ChatMessage message(MessageRole role, std::string text) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(text);
  return m;
}

// A system prompt, then alternating user and assistant turns of `turn_bytes`
// each, up to about `total_bytes`, ending with a user turn.
std::vector<ChatMessage> conversation(std::size_t total_bytes, std::size_t turn_bytes) {
  std::vector<ChatMessage> messages;
  messages.push_back(message(MessageRole::System, filler(kAscii, 2000)));
  std::size_t size = 2000;
  bool user = true;
  while (size < total_bytes || !user) {
    messages.push_back(
        message(user ? MessageRole::User : MessageRole::Assistant, filler(kAscii, turn_bytes)));
    size += turn_bytes;
    user = !user;
  }
  return messages;
}

constexpr std::size_t kTwoMiB = 2 << 20;

// Whole conversation of ~2 MiB; only the last (1 KiB) user turn is looked at.
void BM_ClassifyFast_Conversation(benchmark::State& state) {
  const auto messages = conversation(kTwoMiB, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto result = ostrel::intent::FastClassifier::classify_fast(messages);
    benchmark::DoNotOptimize(result);
  }
  state.counters["messages"] = static_cast<double>(messages.size());
}
BENCHMARK(BM_ClassifyFast_Conversation)->Arg(1024)->Arg(64);

// Worst case: one huge last user turn with no keyword, every keyword scanned.
void classify_large(benchmark::State& state, std::string_view unit) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  std::vector<ChatMessage> messages{message(MessageRole::User, filler(unit, bytes))};
  if (ostrel::intent::FastClassifier::classify_fast(messages).intent != ostrel::Intent::UNKNOWN) {
    state.SkipWithError("filler text matches a keyword");
    return;
  }
  for (auto _ : state) {
    auto result = ostrel::intent::FastClassifier::classify_fast(messages);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
void BM_ClassifyFast_LargeAscii(benchmark::State& state) { classify_large(state, kAscii); }
void BM_ClassifyFast_LargeAccented(benchmark::State& state) { classify_large(state, kAccented); }
BENCHMARK(BM_ClassifyFast_LargeAscii)->RangeMultiplier(4)->Range(32 << 10, kTwoMiB);
BENCHMARK(BM_ClassifyFast_LargeAccented)->RangeMultiplier(4)->Range(32 << 10, kTwoMiB);

// The default budget (3/4 of 8192 tokens) on ~2 MiB: keeps a few KiB, so the
// cost is the scan for system messages plus a few copies.
void BM_TruncateForLocal_DefaultBudget(benchmark::State& state) {
  const auto messages = conversation(static_cast<std::size_t>(state.range(0)), 1024);
  std::size_t kept = 0;
  for (auto _ : state) {
    auto result = ostrel::server::truncate_for_local(messages, 6144);
    kept = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["messages"] = static_cast<double>(messages.size());
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(BM_TruncateForLocal_DefaultBudget)->RangeMultiplier(4)->Range(128 << 10, kTwoMiB);

// A budget that keeps everything: the cost is copying the whole conversation.
void BM_TruncateForLocal_KeepAll(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  const auto messages = conversation(bytes, 1024);
  for (auto _ : state) {
    auto result = ostrel::server::truncate_for_local(messages, bytes);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["messages"] = static_cast<double>(messages.size());
}
BENCHMARK(BM_TruncateForLocal_KeepAll)->RangeMultiplier(4)->Range(128 << 10, kTwoMiB);

}  // namespace
