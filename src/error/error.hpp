// Error: the one error type of the system. Each kind has a fixed display text,
// an HTTP status and code; four kinds wrap another error value (their cause).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config_error.hpp"
#include "error/io_error.hpp"
#include "error/result.hpp"

namespace ostrel {

// A failure of the outgoing HTTP client. `message` is the client's own
// top-level text; `causes` the display texts of the chain below it.
struct HttpError {
  // Cancelled: the caller gave up (its client went away); not a failure of the peer.
  enum class Kind { Builder, Connect, Timeout, Request, Body, Decode, Cancelled };
  Kind kind = Kind::Request;
  std::string message;
  std::vector<std::string> causes;
  bool is_connect = false;  // the connection could not be made
  bool is_timeout = false;  // a time-out expired

  std::string debug() const;
};

// A failure of the JSON reader or writer.
struct JsonError {
  std::string message;
};

enum class ErrorKind {
  Config,
  Http,
  Json,
  Llm,
  Intent,
  Image,
  Io,
  Timeout,
  InvalidRequest,
  Upstream,
  Routing,
  ToolExecution,
};

class Error {
public:
  // The wrapping kinds are made directly from the error they wrap.
  Error(ConfigError e) : kind_(ErrorKind::Config), payload_(std::move(e)) {}
  Error(HttpError e) : kind_(ErrorKind::Http), payload_(std::move(e)) {}
  Error(JsonError e) : kind_(ErrorKind::Json), payload_(std::move(e)) {}
  Error(IoError e) : kind_(ErrorKind::Io), payload_(std::move(e)) {}
  // Only for Result<T, Error>::error() on a Result that holds a value.
  Error() : Error(ErrorKind::Upstream, {}) {}
  // A text kind (Llm, Intent, Image, Timeout, InvalidRequest, Upstream, Routing, ToolExecution).
  Error(ErrorKind kind, std::string message) : kind_(kind), payload_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  // The message of a text kind; empty for the wrapping kinds.
  std::string_view message() const;
  const ConfigError* config() const { return std::get_if<ConfigError>(&payload_); }
  const HttpError* http() const { return std::get_if<HttpError>(&payload_); }
  const IoError* io() const { return std::get_if<IoError>(&payload_); }

  // "Upstream error: {}" and the like, filled with the payload's display text.
  std::string display() const;
  // Kind name and the payload's debug rendering: Config(Validation("...")).
  std::string debug() const;
  // Display texts of the causes below this error, nearest first (empty for text kinds).
  std::vector<std::string> causes() const;

  unsigned status() const;          // HTTP status of the kind
  std::string_view code() const;    // "UPSTREAM_ERROR" and the like

private:
  ErrorKind kind_;
  std::variant<std::string, ConfigError, HttpError, JsonError, IoError> payload_;
};

// The kind's name as written in debug renderings ("Upstream", "InvalidRequest").
std::string_view kind_name(ErrorKind kind);

// Named constructors for the text kinds, with fmt-style formatting.
template <class... Args>
Error upstream_error(fmt::format_string<Args...> f, Args&&... args) {
  return {ErrorKind::Upstream, fmt::format(f, std::forward<Args>(args)...)};
}
template <class... Args>
Error llm_error(fmt::format_string<Args...> f, Args&&... args) {
  return {ErrorKind::Llm, fmt::format(f, std::forward<Args>(args)...)};
}
template <class... Args>
Error timeout_error(fmt::format_string<Args...> f, Args&&... args) {
  return {ErrorKind::Timeout, fmt::format(f, std::forward<Args>(args)...)};
}
template <class... Args>
Error intent_error(fmt::format_string<Args...> f, Args&&... args) {
  return {ErrorKind::Intent, fmt::format(f, std::forward<Args>(args)...)};
}

// An error turned into an HTTP answer: status, content type application/json,
// and the body {"error":{"code":C,"message":M}}.
struct ErrorResponse {
  unsigned status;
  std::string body;
};
ErrorResponse into_response(const Error& error);

template <class T>
using Res = Result<T, Error>;

}  // namespace ostrel
