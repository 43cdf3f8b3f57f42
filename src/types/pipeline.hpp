// The in-memory records that the intent classifiers, the routing decision and
// the preprocessing pipeline pass to each other and to the request handlers.
// None of them is read from or written to the network. Every record owns its
// texts and lists.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/chat.hpp"

namespace ostrel {

// The category of a request. A class around the enumeration so that the values
// read `Intent::SHELL` and the type carries `from_str`; it converts implicitly to
// `Intent::Value` for switch statements and comparisons.
class Intent {
public:
  enum Value : std::uint8_t {
    SHELL,
    SIMPLE_CODE,
    DEBUG,
    ARCHITECTURE,
    EXPLORATION,
    REVIEW,
    META,
    VISION,
    UNKNOWN,
  };
  static constexpr std::size_t kCount = 9;

  constexpr Intent() = default;
  constexpr Intent(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  constexpr Value value() const { return value_; }

  // The intent named by `text` after Unicode upper-casing: "SHELL", "SIMPLE_CODE"
  // or "SIMPLECODE", "DEBUG", ...; anything else (blanks are not trimmed) is
  // UNKNOWN. Never fails.
  static Intent from_str(std::string_view text);

  // The text form: the value's name ("SIMPLE_CODE"). The view is static.
  std::string_view as_str() const;

private:
  Value value_ = UNKNOWN;
};

// Where a request is answered.
enum class Route : std::uint8_t { local_only, local_then_remote, remote_only, cached };

// The text form of a route ("local_then_remote"). The view is static.
std::string_view to_string(Route route);
// The upper-case spelling used by the routing log lines ("LOCAL_THEN_REMOTE").
std::string_view to_upper_string(Route route);
// The text form of an intent; the same as `intent.as_str()`.
std::string_view to_string(Intent intent);

// The outcome of a classifier.
struct IntentClassification {
  Intent intent;
  float confidence = 0.0f;  // not clamped: a model may answer anything
  std::string reasoning;
  std::optional<std::string> sub_intent;  // never set by the keyword classifier

  friend bool operator==(const IntentClassification&, const IntentClassification&) = default;
};

// One image offered to the pipeline's image stage.
struct ImageInput {
  std::string path;                        // file path or address as the client gave it
  std::optional<std::string> description;  // carried along; no operation reads it

  friend bool operator==(const ImageInput&, const ImageInput&) = default;
};

// How an image is sent on. The pipeline produces only `Compressed` and `Skipped`.
enum class ImageTransmission : std::uint8_t { Original, Resized, Compressed, TextOnly, Skipped };

// The outcome of the image stage for one image.
struct ImageProcessingResult {
  std::string path;
  std::string reason;
  std::optional<std::string> output_path;  // a copy of `path` for a relevant image
  ImageTransmission transmission = ImageTransmission::Skipped;
  std::optional<std::string> extracted_text;  // always absent
  std::optional<std::string> description;     // always absent

  friend bool operator==(const ImageProcessingResult&, const ImageProcessingResult&) = default;
};

// A shell command proposed to the user (never run by the proxy).
struct LocalCommand {
  std::string command;                     // the program name, "ls"
  std::vector<std::string> args;           // its arguments, in order
  std::optional<std::string> working_dir;  // always absent
  bool requires_confirmation = false;      // always false

  friend bool operator==(const LocalCommand&, const LocalCommand&) = default;
};

// The input of the pipeline.
struct ProcessRequest {
  std::vector<ChatMessage> messages;
  std::vector<ImageInput> images;
  std::optional<std::vector<Tool>> tools;

  friend bool operator==(const ProcessRequest&, const ProcessRequest&) = default;
};

// The output of the pipeline. `local` is true exactly when `route` is
// `Route::local_only`; `local_commands` is empty for every other route.
struct PipelineResult {
  IntentClassification classification;
  Route route = Route::remote_only;
  std::vector<ChatMessage> messages;
  std::vector<ImageProcessingResult> image_results;
  std::vector<LocalCommand> local_commands;
  bool local = false;

  friend bool operator==(const PipelineResult&, const PipelineResult&) = default;
};

}  // namespace ostrel

// Formatting shows the text forms.
template <>
struct fmt::formatter<ostrel::Intent> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(ostrel::Intent intent, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(intent.as_str(), ctx);
  }
};

template <>
struct fmt::formatter<ostrel::Intent::Value> : fmt::formatter<ostrel::Intent> {};

template <>
struct fmt::formatter<ostrel::Route> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(ostrel::Route route, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(ostrel::to_string(route), ctx);
  }
};
