/*
 * Finds, reads and validates the configuration file and formats paths for messages. Config::load
 * tries the given path, then ConfigSearch::default_file, then the per-user file, and hands the
 * first one that exists to load_from_file. load_from_file reads the bytes with POSIX open/read,
 * rejects text that is not UTF-8 and passes it to from_yaml. from_yaml parses with parse_yaml and
 * then runs validate, so a Config is returned only when it has passed both steps. quote_path
 * escapes paths for the log lines and error messages built here.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "types/utf8.hpp"

namespace ostrel {

// Defaults are functions, so each section's member initializer and each missing key gets a fresh
// string or vector.
std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }
std::string default_llm_endpoint() { return "http://127.0.0.1:8081/v1/chat/completions"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::string default_cache_dir() { return ".cache/ostrel"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }
std::string default_ocr_engine() { return "tesseract"; }

std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}
std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }
std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}

namespace {

// "Exists" means the metadata can be read: a directory exists, a path below an
// unreadable directory does not.
bool path_exists(const std::filesystem::path& path) {
  // stat follows symbolic links, so a link whose target is missing counts as absent and the search
  // moves on to the next candidate.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Logs only when a logger named "ostrel::config" is registered; otherwise spdlog::get returns null
// and nothing is written. fmt::runtime is needed because the format arrives as a runtime
// string_view.
void log_info(std::string_view format, const std::filesystem::path& path) {
  if (auto logger = spdlog::get("ostrel::config")) {
    logger->info(fmt::runtime(format), quote_path(path));
  }
}

// Reads the whole file into `text`; the error when that fails.
std::optional<IoError> read_file(const std::filesystem::path& path, std::string& text) {
  // O_CLOEXEC keeps the descriptor from being inherited across exec by any child process started
  // while the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::from_errno(errno);
  // The file is read in 16 KiB chunks that are appended to `text`, so the caller must pass an
  // empty string to get only this file.
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; for any other failure errno is saved first because close
      // could overwrite it.
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return IoError::from_errno(code);
    }
    // A read of 0 bytes is end of file.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::nullopt;
}

// HOME wins when it is set and non-empty; otherwise the password entry of the real user id is
// used.
std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no limit, and the buffer then falls back to 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r can succeed with `found` null when no entry exists, so both the result and `found`
  // are checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

// A relative XDG_CONFIG_HOME is ignored, and a home directory is required even when XDG is
// absolute: ("/x", null) gives none, ("cfg", "/home/u") gives /home/u/.config/ostrel.
std::optional<std::filesystem::path> user_config_dir(const char* xdg_config_home,
                                                     const char* home) {
  if (home == nullptr || *home == '\0') return std::nullopt;
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
    return std::filesystem::path(xdg_config_home) / "ostrel";
  }
  return std::filesystem::path(home) / ".config" / "ostrel";
}

ConfigSearch ConfigSearch::from_environment() {
  ConfigSearch search;
  const auto home = home_dir();
  if (auto dir = user_config_dir(std::getenv("XDG_CONFIG_HOME"), home ? home->c_str() : nullptr)) {
    search.user_file = *dir / "config.yaml";
  }
  return search;
}

Result<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  return load(path, ConfigSearch::from_environment());
}

Result<Config, ConfigError> Config::load(const std::filesystem::path& path,
                                         const ConfigSearch& search) {
  // The first candidate that exists is loaded even when loading it fails; the given path is used
  // without a log line.
  if (path_exists(path)) return load_from_file(path);
  if (path_exists(search.default_file)) {
    log_info("Using default configuration from: {}", search.default_file);
    return load_from_file(search.default_file);
  }
  if (search.user_file && path_exists(*search.user_file)) {
    log_info("Using user configuration from: {}", *search.user_file);
    return load_from_file(*search.user_file);
  }
  // The message names only the requested path, not the fallbacks that were also missing.
  return ConfigError::not_found(fmt::format(
      "Configuration file not found: {}. Create one from config/default.yaml", quote_path(path)));
}

Result<Config, ConfigError> Config::load_from_file(const std::filesystem::path& path) {
  std::string text;
  if (auto failure = read_file(path, text)) return ConfigError::file_read(std::move(*failure));
  // Invalid UTF-8 is reported as FileRead with invalid data, not as Parse.
  if (!is_utf8(text)) {
    return ConfigError::file_read(IoError::invalid_data("stream did not contain valid UTF-8"));
  }
  return from_yaml(text);
}

Result<Config, ConfigError> Config::from_yaml(std::string_view text) {
  // Parse errors are returned unchanged; validation runs only on a parsed Config.
  auto config = parse_yaml(text);
  if (!config) return config;
  if (auto valid = config->validate(); !valid) return valid.error();
  return config;
}

Result<void, ConfigError> Config::validate() const {
  if (server.bind.empty()) return ConfigError::validation("server.bind must not be empty");
  if (llm.endpoint.empty()) return ConfigError::validation("llm.endpoint must not be empty");
  // A NaN threshold passes: both comparisons are false.
  if (routing.confidence_threshold < 0.0f || routing.confidence_threshold > 1.0f) {
    return ConfigError::validation("routing.confidence_threshold must be between 0.0 and 1.0");
  }
  // jpeg_quality is 8 bits wide, so "> 100" covers 101 to 255.
  if (image_pipeline.max_dimension == 0) {
    return ConfigError::validation("image_pipeline.max_dimension must be greater than 0");
  }
  if (image_pipeline.jpeg_quality == 0 || image_pipeline.jpeg_quality > 100) {
    return ConfigError::validation("image_pipeline.jpeg_quality must be between 1 and 100");
  }
  return {};
}

std::string quote_path(const std::filesystem::path& path) {
  const std::string& s = path.native();
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // utf8_sequence gives the length of a valid sequence starting at i, or 0 for a byte that does
  // not start one.
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      // A stray byte is written in hex, for example 0xff as \xff, and the walk moves on by one
      // byte.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          // A multi-byte sequence is copied whole and i then moves past all n bytes.
          out.append(s, i, n);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace ostrel
