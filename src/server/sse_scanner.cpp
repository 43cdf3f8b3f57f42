#include "server/sse_scanner.hpp"

#include <simdjson.h>

namespace ostrel::server {

std::optional<UsageCounts> usage_of_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.starts_with("data: ")) return std::nullopt;
  const auto payload = line.substr(6);
  if (payload == "[DONE]") return std::nullopt;
  // Cheap refusal of the many content events that carry no usage at all (a key
  // spelled with \u escapes still goes to the parser).
  if (payload.find("usage") == std::string_view::npos &&
      payload.find("\\u") == std::string_view::npos)
    return std::nullopt;

  thread_local simdjson::dom::parser parser;
  auto doc = parser.parse(payload.data(), payload.size(), true);
  if (doc.error()) return std::nullopt;
  auto usage = doc.value()["usage"];
  if (usage.error()) return std::nullopt;
  auto prompt = usage["prompt_tokens"].get_uint64();
  auto completion = usage["completion_tokens"].get_uint64();
  if (prompt.error() || completion.error()) return std::nullopt;
  if (prompt.value() == 0 && completion.value() == 0) return std::nullopt;
  return UsageCounts{prompt.value(), completion.value()};
}

}  // namespace ostrel::server
