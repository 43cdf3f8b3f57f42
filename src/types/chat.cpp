/*
 * Maps roles to their JSON names and flattens message content to plain text for searching and size
 * estimates.
 */
#include "types/chat.hpp"

namespace ostrel {

std::string_view to_string(MessageRole role) {
  switch (role) {
    case MessageRole::System:
      return "system";
    case MessageRole::User:
      return "user";
    case MessageRole::Assistant:
      return "assistant";
    case MessageRole::Tool:
      return "tool";
  }
  // Reached only by a value outside the four enumerators.
  return "user";
}

std::string MessageContent::text_content() const {
  if (is_text()) return text();
  const auto& ps = parts();
  std::size_t size = 0;
  for (const auto& p : ps) {
    // Each text part reserves its size plus one separator, e.g. "ab" and "c" reserve 5 bytes for
    // the 4-byte "ab\nc".
    if (const auto* t = p.text()) size += t->size() + 1;
  }
  std::string out;
  out.reserve(size);
  bool first = true;
  for (const auto& p : ps) {
    const auto* t = p.text();
    if (t == nullptr) continue;
    // Images add no separator, so text "a", an image, then text "b" give "a\nb".
    if (!first) out.push_back('\n');
    out.append(*t);
    first = false;
  }
  return out;
}

bool MessageContent::contains(std::string_view needle) const {
  if (needle.empty()) return true;
  if (is_text()) return std::string_view(text()).find(needle) != std::string_view::npos;
  // Parts content builds the joined string first; plain text above is searched without a copy.
  return std::string_view(text_content()).find(needle) != std::string_view::npos;
}

}  // namespace ostrel
