// The local model's context budget, the forwarded model name and the one-line
// rendering of an error with its causes. Pure code: no I/O here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "types/chat.hpp"

namespace ostrel::server {

// Bytes charged per token of budget, and the fixed charge of each non-system
// message on top of its text.
inline constexpr std::uint64_t kBytesPerToken = 2;
inline constexpr std::uint64_t kMessageOverheadBytes = 200;

// The estimated size of a message: the UTF-8 byte length of its text_content()
// (text parts joined with "\n"; image parts count nothing), computed without
// building the text.
std::uint64_t message_size(const ChatMessage& message);

// Cuts `messages` to fit `budget_tokens` of the local model's context (callers
// pass three quarters of llm.max-context). Returns every system message first,
// in their order, then the longest run of newest non-system messages whose cost
// (size + 200 bytes each) fits in 2 x budget_tokens bytes less the sizes of the
// system messages; that run is then trimmed to start at its first user message
// (none: all of it is dropped). The walk stops at the first message that does
// not fit. An empty result means the conversation does not fit at all.
//
// `messages` is read only; the result holds deep copies of the kept messages
// and nothing else is copied.
std::vector<ChatMessage> truncate_for_local(std::span<const ChatMessage> messages,
                                            std::uint64_t budget_tokens);

// The model name used as the statistics key and in the forwarding paths' log
// lines: `model`, byte for byte.
std::string modified_model_name(std::string_view model);

// `error`'s display text followed by each of its causes (Error::causes(),
// outermost first), each after " → " (blank, U+2192 RIGHT ARROW, blank). No
// causes: the display text alone. For an Http-kind error the client's own
// message is the first cause, so it appears twice ("HTTP request error: A → A
// → B"); render a client failure with the overload below instead.
std::string error_chain(const Error& error);
// An HTTP-client failure: its message, then each of its causes after " → "
// ("A → B").
std::string error_chain(const HttpError& error);

}  // namespace ostrel::server
