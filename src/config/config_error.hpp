// ConfigError: why loading the configuration failed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error/io_error.hpp"

namespace ostrel {

class ConfigError {
public:
  enum class Kind { FileRead, Parse, NotFound, Validation };

  // An empty Parse error; exists because Result<T, ConfigError>::error()
  // needs a default-constructible error type.
  ConfigError() : kind_(Kind::Parse) {}

  static ConfigError file_read(IoError io) { return {Kind::FileRead, {}, std::move(io)}; }
  // `message` is the YAML reader's message with its location.
  static ConfigError parse(std::string message) { return {Kind::Parse, std::move(message), {}}; }
  // `message` is the whole sentence that names the missing path.
  static ConfigError not_found(std::string message) {
    return {Kind::NotFound, std::move(message), {}};
  }
  static ConfigError validation(std::string message) {
    return {Kind::Validation, std::move(message), {}};
  }

  Kind kind() const { return kind_; }
  // The text payload (Parse, NotFound, Validation); empty for FileRead.
  const std::string& message() const { return message_; }
  // The I/O error of FileRead.
  const std::optional<IoError>& io() const { return io_; }

  // "Failed to read configuration file: {}", "Failed to parse configuration: {}",
  // "Configuration file not found: {}", "Invalid configuration: {}".
  std::string display() const;
  // Kind name and payload: NotFound("..."), FileRead(Os { ... }).
  std::string debug() const;
  // Display texts of the chain of causes below this error (not including it).
  std::vector<std::string> causes() const;

private:
  ConfigError(Kind kind, std::string message, std::optional<IoError> io)
      : kind_(kind), message_(std::move(message)), io_(std::move(io)) {}

  Kind kind_;
  std::string message_;
  std::optional<IoError> io_;
};

}  // namespace ostrel
