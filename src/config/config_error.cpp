/*
 * Renders a ConfigError as text: display gives the user-facing sentence, debug gives the kind name
 * with its quoted payload, and causes gives the texts below it.
 */
#include "config/config_error.hpp"

#include <fmt/format.h>

namespace ostrel {

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::FileRead: return fmt::format("Failed to read configuration file: {}", io_->display());
    case Kind::Parse: return fmt::format("Failed to parse configuration: {}", message_);
    case Kind::NotFound: return fmt::format("Configuration file not found: {}", message_);
    case Kind::Validation: return fmt::format("Invalid configuration: {}", message_);
  }
  // Reached only for a kind value outside the four enumerators.
  return {};
}

std::string ConfigError::debug() const {
  switch (kind_) {
    case Kind::FileRead: return fmt::format("FileRead({})", io_->debug());
    case Kind::Parse: return fmt::format("Parse({})", debug_quote(message_));
    case Kind::NotFound: return fmt::format("NotFound({})", debug_quote(message_));
    case Kind::Validation: return fmt::format("Validation({})", debug_quote(message_));
  }
  return {};
}

std::vector<std::string> ConfigError::causes() const {
  switch (kind_) {
    case Kind::FileRead: return {io_->display()};
    case Kind::Parse: return {message_};
    // NotFound and Validation have no cause below them; their message already appears in display.
    default: return {};
  }
}

}  // namespace ostrel
