// Feeds arbitrary bytes to the event-stream line scanner, split at a place the
// input chooses, and checks that the split does not change what is booked.
#include <cstdlib>
#include <vector>

#include "fuzz_target.hpp"
#include "server/sse_scanner.hpp"

namespace {

std::vector<std::pair<std::uint64_t, std::uint64_t>> scan_in(std::string_view a, std::string_view b) {
  ostrel::server::SseLineScanner scanner;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  auto book = [&](const ostrel::server::UsageCounts& u) {
    out.emplace_back(u.prompt_tokens, u.completion_tokens);
  };
  scanner.feed(a, book);
  scanner.feed(b, book);
  if (scanner.buffered() > ostrel::server::SseLineScanner::kMaxRemainder) std::abort();
  return out;
}

}  // namespace

OSTREL_FUZZ_TARGET(sse_scanner) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (input.size() > ostrel::server::SseLineScanner::kMaxRemainder) return 0;
  const std::size_t cut = input.empty() ? 0 : data[0] % (input.size() + 1);
  // Small inputs stay below the remainder limit, where any split books the same.
  if (scan_in(input.substr(0, cut), input.substr(cut)) != scan_in(input, {})) std::abort();
  return 0;
}
