// Token counts read from a model server's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::server {

struct UsageCounts {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

// Reads "usage" -> "prompt_tokens" and "usage" -> "completion_tokens" from a
// JSON answer body. Each counts only when it is a non-negative JSON integer,
// else it is 0. Returns nullopt when the body is not JSON at all.
std::optional<UsageCounts> read_usage(std::string_view body);

}  // namespace ostrel::server
