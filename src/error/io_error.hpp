// IoError: an operating-system I/O error (an errno value), or an error of kind
// "other"/"invalid data" that carries only a text.
#pragma once

#include <string>
#include <string_view>

namespace ostrel {

class IoError {
public:
  enum class Kind { Os, Other, InvalidData };

  // From an errno value; the text is the system's description of it.
  static IoError from_errno(int code);
  static IoError other(std::string message) { return {Kind::Other, 0, std::move(message)}; }
  static IoError invalid_data(std::string message) {
    return {Kind::InvalidData, 0, std::move(message)};
  }

  Kind kind() const { return kind_; }
  int code() const { return code_; }
  const std::string& message() const { return message_; }

  // "Address already in use (os error 98)", or the text of an "other" error.
  std::string display() const;
  // Os { code: 98, message: "Address already in use" } / Custom { kind: Other, error: "..." }
  std::string debug() const;

private:
  IoError(Kind kind, int code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_;
  int code_;
  std::string message_;
};

// Quotes `s` as the debug renderings do: between double quotes, with inner
// double quotes and backslashes escaped by a backslash.
std::string debug_quote(const std::string& s);

}  // namespace ostrel
