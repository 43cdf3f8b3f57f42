// JSON form of the chat-completion records: reading (strict: repeated known
// keys, missing required keys and type mismatches are refused; unknown keys are
// dropped) and compact writing in declared key order.
#pragma once

#include <string>
#include <string_view>

#include "error/result.hpp"
#include "types/chat.hpp"

namespace ostrel {

// Why a body could not be read into a record.
struct ParseError {
  enum class Kind {
    Syntax,  // not well-formed JSON: syntax, invalid UTF-8, trailing content, too deep
    Data,    // well-formed JSON that does not fit the record
  };
  Kind kind = Kind::Data;
  // Where a Data error happened: "messages[2].role", "tools[0].function";
  // empty for the top level and for Syntax errors.
  std::string path;
  // "missing field `model`", "unknown variant `User`, expected one of ...",
  // "invalid type: integer `5`, expected a string", "invalid UTF-8", ...
  std::string message;

  bool is_syntax() const { return kind == Kind::Syntax; }
  // The message prefixed with the path: "messages[2].role: unknown variant ...".
  std::string detail() const;
  // The HTTP status of a rejected request body: 400 for Syntax, 422 for Data.
  unsigned status() const { return is_syntax() ? 400 : 422; }
  // The plain-text rejection of a request body: "Failed to parse the request
  // body as JSON: {detail}" or "Failed to deserialize the JSON body into the
  // target type: {detail}".
  std::string rejection_text() const;

  friend bool operator==(const ParseError&, const ParseError&) = default;
};

// Reads a request body (any size; the bytes are copied into a per-thread padded
// buffer, so `body` needs no padding and is not kept).
Result<ChatCompletionRequest, ParseError> parse_chat_completion_request(std::string_view body);

// Reads a model server's non-streaming answer.
Result<ChatCompletionResponse, ParseError> parse_chat_completion_response(std::string_view body);

// Appends the compact JSON of a request (keys in declared order, absent
// optional keys left out, "parameters" of each tool as kept) to `out`.
void write_json(std::string& out, const ChatCompletionRequest& request);
// Appends the compact JSON of one message to `out`.
void write_json(std::string& out, const ChatMessage& message);

// The compact JSON of a request as a new string.
std::string to_json(const ChatCompletionRequest& request);

}  // namespace ostrel
