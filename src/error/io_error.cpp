/*
 * Builds an Os error from an errno value and renders an IoError two ways: display for users, with
 * the errno number appended only for Os errors, and debug, which puts the text through debug_quote
 * inside a layout tagged with its kind.
 */
#include "error/io_error.hpp"

#include <cstring>
#include <fmt/format.h>

namespace ostrel {

IoError IoError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return {Kind::Os, code, text};
}

std::string IoError::display() const {
  if (kind_ == Kind::Os) return fmt::format("{} (os error {})", message_, code_);
  return message_;
}

std::string IoError::debug() const {
  switch (kind_) {
    case Kind::Os:
      return fmt::format("Os {{ code: {}, message: {} }}", code_, debug_quote(message_));
    case Kind::Other:
      return fmt::format("Custom {{ kind: Other, error: {} }}", debug_quote(message_));
    case Kind::InvalidData:
      return fmt::format("Custom {{ kind: InvalidData, error: {} }}", debug_quote(message_));
  }
  return {};
}

std::string debug_quote(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace ostrel
