/*
 * Converts intents and routes to and from their text forms. `Intent::from_str` upper-cases the
 * input with the Unicode mapping, then scans a small name table that also accepts "SIMPLECODE".
 * `as_str` indexes `kIntentNames` by the enumeration value, so the table's order must follow
 * `Intent::Value`. Each route has a lower-case spelling and an upper-case spelling, and each
 * switch ends in a fallback return.
 */
#include "types/pipeline.hpp"

#include <array>
#include <utility>

#include "types/unicode.hpp"

namespace ostrel {
namespace {

// Indexed by `value_`, so the entries must stay in enumerator order. A ninth `kCount` entry makes
// room for UNKNOWN, and an extra name would not compile.
constexpr std::array<std::string_view, Intent::kCount> kIntentNames = {
    "SHELL",  "SIMPLE_CODE", "DEBUG",  "ARCHITECTURE", "EXPLORATION",
    "REVIEW", "META",        "VISION", "UNKNOWN",
};

}  // namespace

Intent Intent::from_str(std::string_view text) {
  static constexpr std::pair<std::string_view, Value> kNames[] = {
      {"SHELL", SHELL},
      {"SIMPLE_CODE", SIMPLE_CODE},
      {"SIMPLECODE", SIMPLE_CODE},
      {"DEBUG", DEBUG},
      {"ARCHITECTURE", ARCHITECTURE},
      {"EXPLORATION", EXPLORATION},
      {"REVIEW", REVIEW},
      {"META", META},
      {"VISION", VISION},
  };
  // Upper-casing first lets "shell", "Shell" and "SHELL" match the same entry. Blanks are not
  // trimmed, so " shell" stays UNKNOWN.
  const std::string upper = unicode::to_upper(text);
  for (const auto& [name, value] : kNames)
    if (upper == name) return value;
  return UNKNOWN;
}

std::string_view Intent::as_str() const {
  // The bounds check covers a `Value` cast from an integer outside the enumerators, such as 200,
  // which reads as "UNKNOWN".
  return value_ < kIntentNames.size() ? kIntentNames[value_] : "UNKNOWN";
}

std::string_view to_string(Intent intent) { return intent.as_str(); }

std::string_view to_string(Route route) {
  switch (route) {
    case Route::local_only:
      return "local_only";
    case Route::local_then_remote:
      return "local_then_remote";
    case Route::remote_only:
      return "remote_only";
    case Route::cached:
      return "cached";
  }
  // Reached only for a `Route` value outside the four enumerators.
  return "remote_only";
}

std::string_view to_upper_string(Route route) {
  switch (route) {
    case Route::local_only:
      return "LOCAL_ONLY";
    case Route::local_then_remote:
      return "LOCAL_THEN_REMOTE";
    case Route::remote_only:
      return "REMOTE_ONLY";
    case Route::cached:
      return "CACHED";
  }
  return "REMOTE_ONLY";
}

}  // namespace ostrel
