// SseLineScanner: finds the token usage in the lines of an event stream as its
// bytes pass by in chunks of any size. Pure code: no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/usage.hpp"

namespace ostrel::server {

// The usage reported by one event-stream line: a "data: " line whose payload is
// one JSON document with "usage" -> "prompt_tokens" and "completion_tokens",
// both non-negative integers, not both zero. `line` excludes the line feed (a
// carriage return before it is removed here).
std::optional<UsageCounts> usage_of_line(std::string_view line);

class SseLineScanner {
public:
  // The longest incomplete line kept between chunks; a longer one is dropped.
  static constexpr std::size_t kMaxRemainder = 64 * 1024;

  // Scans the complete lines that `chunk` finishes and calls on_usage(counts)
  // for each one that reports usage. Only the trailing incomplete line is copied.
  template <class OnUsage>
  void feed(std::string_view chunk, OnUsage&& on_usage) {
    std::size_t pos = 0;
    if (!remainder_.empty()) {
      const auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        keep(chunk);
        return;
      }
      remainder_.append(chunk.data(), lf);
      if (auto u = usage_of_line(remainder_)) on_usage(*u);
      remainder_.clear();
      pos = lf + 1;
    }
    for (;;) {
      const auto lf = chunk.find('\n', pos);
      if (lf == std::string_view::npos) break;
      if (auto u = usage_of_line(chunk.substr(pos, lf - pos))) on_usage(*u);
      pos = lf + 1;
    }
    keep(chunk.substr(pos));
  }

  // Bytes of the incomplete line held.
  std::size_t buffered() const { return remainder_.size(); }

private:
  void keep(std::string_view tail) {
    if (remainder_.size() + tail.size() > kMaxRemainder) {
      remainder_.clear();
      remainder_.shrink_to_fit();
      return;
    }
    remainder_.append(tail);
  }

  std::string remainder_;
};

}  // namespace ostrel::server
