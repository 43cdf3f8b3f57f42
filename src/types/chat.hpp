// The OpenAI-compatible chat-completion records: the request body clients post,
// the same record passed on to a model server, and a model server's
// non-streaming answer. Records own all their strings and lists; copying one is
// a deep copy. Reading and writing JSON live in types/chat_json.hpp.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel {

// Author of a message; JSON "system", "user", "assistant", "tool".
enum class MessageRole { System, User, Assistant, Tool };

// The JSON name of the role ("user").
std::string_view to_string(MessageRole role);

// A JSON value kept as compact JSON text and written back unchanged.
struct RawJson {
  std::string json = "null";

  friend bool operator==(const RawJson&, const RawJson&) = default;
};

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;

  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// {"type":"text","text":...}
struct TextPart {
  std::string text;

  friend bool operator==(const TextPart&, const TextPart&) = default;
};

// {"type":"image_url","image_url":{...}}
struct ImagePart {
  ImageUrl image_url;

  friend bool operator==(const ImagePart&, const ImagePart&) = default;
};

// One part of a multi-part message content: a text or an image.
struct ContentPart {
  std::variant<TextPart, ImagePart> value;

  ContentPart() = default;
  ContentPart(TextPart p) : value(std::move(p)) {}
  ContentPart(ImagePart p) : value(std::move(p)) {}
  static ContentPart text_part(std::string text) { return TextPart{std::move(text)}; }
  static ContentPart image_part(ImageUrl url) { return ImagePart{std::move(url)}; }

  bool is_text() const { return std::holds_alternative<TextPart>(value); }
  bool is_image() const { return std::holds_alternative<ImagePart>(value); }
  // The text of a text part, null for an image part.
  const std::string* text() const {
    const auto* p = std::get_if<TextPart>(&value);
    return p ? &p->text : nullptr;
  }
  // The image of an image part, null for a text part.
  const ImageUrl* image_url() const {
    const auto* p = std::get_if<ImagePart>(&value);
    return p ? &p->image_url : nullptr;
  }

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// A message's content: a plain string (JSON string) or a list of parts (JSON
// array). Default-constructed it is the empty text.
struct MessageContent {
  std::variant<std::string, std::vector<ContentPart>> value;

  MessageContent() = default;
  MessageContent(std::string text) : value(std::move(text)) {}
  MessageContent(const char* text) : value(std::string(text)) {}
  MessageContent(std::vector<ContentPart> parts) : value(std::move(parts)) {}

  bool is_text() const { return std::holds_alternative<std::string>(value); }
  bool is_parts() const { return !is_text(); }
  // Precondition: is_text().
  const std::string& text() const { return std::get<std::string>(value); }
  std::string& text() { return std::get<std::string>(value); }
  // Precondition: is_parts().
  const std::vector<ContentPart>& parts() const {
    return std::get<std::vector<ContentPart>>(value);
  }
  std::vector<ContentPart>& parts() { return std::get<std::vector<ContentPart>>(value); }

  // The text: the string itself, or the texts of the text parts joined with
  // "\n" (image parts contribute nothing; no text part gives "").
  std::string text_content() const;
  // Whether `needle` occurs in text_content() as a byte run (case-sensitive);
  // an empty needle is always found.
  bool contains(std::string_view needle) const;

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // JSON text as the model wrote it, kept verbatim

  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
  MessageRole role = MessageRole::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ToolFunction {
  std::string name;
  std::string description;
  RawJson parameters;  // any JSON value (usually a JSON schema object)

  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct Tool {
  std::string type;
  ToolFunction function;

  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ToolChoiceFunction {
  std::string name;

  friend bool operator==(const ToolChoiceFunction&, const ToolChoiceFunction&) = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;

  friend bool operator==(const ToolChoiceObject&, const ToolChoiceObject&) = default;
};

// "auto"/"none"/"required"/... (any string, kept verbatim) or an object naming a function.
struct ToolChoice {
  std::variant<std::string, ToolChoiceObject> value;

  ToolChoice() = default;
  ToolChoice(std::string mode) : value(std::move(mode)) {}
  ToolChoice(const char* mode) : value(std::string(mode)) {}
  ToolChoice(ToolChoiceObject object) : value(std::move(object)) {}

  bool is_mode() const { return std::holds_alternative<std::string>(value); }
  bool is_object() const { return !is_mode(); }
  // Precondition: is_mode().
  const std::string& mode() const { return std::get<std::string>(value); }
  // Precondition: is_object().
  const ToolChoiceObject& object() const { return std::get<ToolChoiceObject>(value); }

  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

struct StreamOptions {
  bool include_usage = false;

  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

// The body of POST /v1/chat/completions. Members are in JSON key order.
struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::vector<std::string>> stop;

  friend bool operator==(const ChatCompletionRequest&, const ChatCompletionRequest&) = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;

  friend bool operator==(const ChatCompletionChoice&, const ChatCompletionChoice&) = default;
};

// A model server's non-streaming answer (only ever read).
struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;

  friend bool operator==(const ChatCompletionResponse&, const ChatCompletionResponse&) = default;
};

}  // namespace ostrel

// Formatting a content shows its text_content(); a role shows its JSON name.
template <>
struct fmt::formatter<ostrel::MessageContent> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const ostrel::MessageContent& c, Ctx& ctx) const {
    if (c.is_text()) return fmt::formatter<std::string_view>::format(c.text(), ctx);
    return fmt::formatter<std::string_view>::format(c.text_content(), ctx);
  }
};

template <>
struct fmt::formatter<ostrel::MessageRole> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(ostrel::MessageRole r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::to_string(r), ctx);
  }
};
