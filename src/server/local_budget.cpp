/*
 * Estimates message sizes in bytes, cuts a conversation to a token budget and renders errors as
 * one arrow-joined line. truncate_for_local charges each message through message_size, keeps every
 * system message and then the newest run of other messages that fits. saturating_add keeps each
 * running sum at the maximum instead of letting it wrap. Both error_chain overloads share
 * join_chain.
 */
#include "server/local_budget.hpp"

#include <algorithm>
#include <limits>

namespace ostrel::server {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test b > kMax - a finds an overflow without causing one: with a = kMax - 1 and b = 2 it is
  // true, so the sum is clamped to kMax.
  return b > kMax - a ? kMax : a + b;
}

}  // namespace

std::uint64_t message_size(const ChatMessage& message) {
  const MessageContent& content = message.content;
  if (content.is_text()) return content.text().size();
  std::uint64_t size = 0;
  std::uint64_t texts = 0;
  for (const ContentPart& part : content.parts()) {
    if (const std::string* text = part.text()) {
      size += text->size();
      ++texts;
    }
  }
  // One line feed between neighbouring text parts.
  return texts == 0 ? 0 : size + texts - 1;
}

std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::uint64_t budget_tokens) {
  std::uint64_t system_bytes = 0;
  std::size_t system_count = 0;
  for (const ChatMessage& m : messages) {
    if (m.role == MessageRole::System) {
      system_bytes = saturating_add(system_bytes, message_size(m));
      ++system_count;
    }
  }

  // A budget too large to double is no limit, not a wrapped-around small one.
  const std::uint64_t budget_bytes =
      budget_tokens > kMax / kBytesPerToken ? kMax : budget_tokens * kBytesPerToken;
  // System messages are charged first, so when they alone reach the budget the allowance is 0 and
  // no other message fits. Example: 1000 tokens give 2000 bytes, and 300 bytes of system text
  // leave 1700.
  const std::uint64_t allowance = budget_bytes > system_bytes ? budget_bytes - system_bytes : 0;

  // Walk from the newest non-system message; `first_kept` ends as the oldest
  // index that fits (messages.size() when none does).
  std::size_t first_kept = messages.size();
  std::size_t kept_count = 0;
  std::uint64_t cost = 0;
  // The test i-- > 0 counts down from size - 1 to 0 without unsigned wrap-around, and an empty
  // span skips the loop.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const ChatMessage& m = messages[i];
    if (m.role == MessageRole::System) continue;
    // Example with an allowance of 1700: a newest message of 500 bytes costs 700, then one of 900
    // bytes brings the cost to 1800. That is over 1700, so the walk stops there, and every older
    // message is dropped even if it is smaller.
    cost = saturating_add(cost, saturating_add(message_size(m), kMessageOverheadBytes));
    if (cost > allowance) break;
    first_kept = i;
    ++kept_count;
  }

  // The kept run starts at its first user turn.
  std::size_t start = first_kept;
  // System messages inside the run are stepped over without touching kept_count, which counts only
  // non-system messages. When no user message follows, start reaches messages.size() and nothing
  // but the system messages is returned.
  while (start < messages.size() && (messages[start].role != MessageRole::User)) {
    if (messages[start].role != MessageRole::System) --kept_count;
    ++start;
  }

  std::vector<ChatMessage> out;
  // The reserve is exact: system_count, plus the non-system messages from start onward that
  // kept_count now holds.
  out.reserve(system_count + kept_count);
  for (const ChatMessage& m : messages)
    if (m.role == MessageRole::System) out.push_back(m);
  for (std::size_t i = start; i < messages.size(); ++i)
    if (messages[i].role != MessageRole::System) out.push_back(messages[i]);
  return out;
}

std::string modified_model_name(std::string_view model) { return std::string(model); }

namespace {

std::string join_chain(std::string head, const std::vector<std::string>& causes) {
  for (const std::string& cause : causes) {
    head += " \u2192 ";
    head += cause;
  }
  return head;
}

}  // namespace

std::string error_chain(const Error& error) { return join_chain(error.display(), error.causes()); }

std::string error_chain(const HttpError& error) { return join_chain(error.message, error.causes); }

}  // namespace ostrel::server
