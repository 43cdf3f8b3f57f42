#include "server/usage.hpp"

#include <simdjson.h>

namespace ostrel::server {

namespace {

std::uint64_t count(simdjson::dom::element usage, std::string_view key) {
  auto value = usage[key];
  if (value.error()) return 0;
  // A fraction (12.0) is a double in the DOM and does not count; nor does a negative.
  auto u = value.get_uint64();
  return u.error() ? 0 : u.value();
}

}  // namespace

std::optional<UsageCounts> read_usage(std::string_view body) {
  thread_local simdjson::dom::parser parser;
  const simdjson::padded_string padded(body);
  auto doc = parser.parse(padded);
  if (doc.error()) return std::nullopt;
  UsageCounts out;
  auto usage = doc.value()["usage"];
  if (!usage.error() && usage.is_object()) {
    out.prompt_tokens = count(usage.value(), "prompt_tokens");
    out.completion_tokens = count(usage.value(), "completion_tokens");
  }
  return out;
}

}  // namespace ostrel::server
