// Config: the configuration file's eight sections with their defaults, where
// the file is looked for, how it is read and how it is validated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_error.hpp"
#include "error/result.hpp"

namespace ostrel {

// Default providers, used for a missing key and by the sections' default
// constructors.
std::string default_bind();          // "127.0.0.1:8080"
std::string default_upstream_url();  // "https://api.openai.com/v1"
std::string default_llm_endpoint();  // "http://127.0.0.1:8081/v1/chat/completions"
std::string default_model();         // "qwen2-vl-7b-instruct-q4_k_m"
std::string default_cache_dir();     // ".cache/ostrel"
std::string default_log_level();     // "info"
std::string default_log_format();    // "pretty"
std::string default_ocr_engine();    // "tesseract"
std::vector<std::string> default_allowed_commands();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_fast_local_intents();
std::vector<std::string> default_ignored_directories();

// Section `server`.
struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;

  bool operator==(const ServerConfig&) const = default;
};

// Section `llm`: the local model server.
struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;

  bool operator==(const LlmConfig&) const = default;
};

// Section `routing`.
struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;

  bool operator==(const RoutingConfig&) const = default;
};

// Section `text-compression`.
struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;

  bool operator==(const TextCompressionConfig&) const = default;
};

// Section `image-pipeline`.
struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();

  bool operator==(const ImagePipelineConfig&) const = default;
};

// Section `tool-execution`.
struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for = {"rm"};

  bool operator==(const ToolExecutionConfig&) const = default;
};

// Section `cache`.
struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();

  bool operator==(const CacheConfig&) const = default;
};

// Section `logging`.
struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;  // base name of the daily log file
  bool include_request_id = true;

  bool operator==(const LoggingConfig&) const = default;
};

// Where Config::load looks when the given path does not exist.
struct ConfigSearch {
  // Second candidate, relative to the working directory.
  std::filesystem::path default_file = "config/default.yaml";
  // Third candidate: config.yaml in the per-user configuration directory;
  // absent when that directory cannot be determined.
  std::optional<std::filesystem::path> user_file;

  // The candidates of this process: "config/default.yaml" and the per-user
  // file found from XDG_CONFIG_HOME / HOME (or the password database).
  static ConfigSearch from_environment();
};

// The per-user configuration directory: `xdg_config_home`/ostrel when that is
// an absolute path, else `home`/.config/ostrel; absent when `home` is null or
// empty. Both arguments may be null.
std::optional<std::filesystem::path> user_config_dir(const char* xdg_config_home, const char* home);

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;

  bool operator==(const Config&) const = default;

  // Finds the file (the given path, then "config/default.yaml", then the
  // per-user file) and loads the first one that exists; a file that exists is
  // used even when it fails to load. Logs which fallback was taken on the
  // "ostrel::config" logger when one is registered. NotFound when none exists.
  static Result<Config, ConfigError> load(const std::filesystem::path& path);
  static Result<Config, ConfigError> load(const std::filesystem::path& path,
                                          const ConfigSearch& search);

  // Reads (FileRead: unreadable or not UTF-8), parses (Parse) and validates
  // (Validation) one file.
  static Result<Config, ConfigError> load_from_file(const std::filesystem::path& path);

  // Parses and validates YAML text. Aliases and merge keys ("<<") are
  // expanded before reading; a key written in a mapping wins over a merged
  // one. An empty document (no content, only comments, or a null root) gives
  // the defaults; so does a section given as null. Text that is not UTF-8,
  // more than one document, or aliases expanding beyond 100000 nodes are
  // Parse errors.
  static Result<Config, ConfigError> from_yaml(std::string_view text);

  // Reads YAML text into a Config without validating it.
  static Result<Config, ConfigError> parse_yaml(std::string_view text);

  // The first rule that this configuration breaks, as a Validation error.
  Result<void, ConfigError> validate() const;
};

// `path` between double quotes with backslash, double quote and control
// characters escaped and bytes that are not UTF-8 written as \xNN, for log
// lines and messages.
std::string quote_path(const std::filesystem::path& path);

}  // namespace ostrel
