// The process's log output: a level filter of comma-separated directives, one
// spdlog logger per source ("ostrel", "ostrel::server", ...) writing to
// standard output and, optionally, to a daily file through a background
// writer thread.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::logging {

using Level = spdlog::level::level_enum;

// The sources that exist from start-up on; others are made on demand.
inline constexpr std::string_view kSources[] = {
    "ostrel",           "ostrel::config", "ostrel::server",
    "ostrel::pipeline", "ostrel::intent", "ostrel::llm",
};

// Which levels each source writes. A directive for a source applies to it and
// to the sources below it ("ostrel::server" covers "ostrel::server::http");
// the longest matching source decides, else the bare level directive, else
// nothing is written.
class LogFilter {
public:
  // "info" for every source.
  LogFilter();

  // The lowest level that `source` writes; Level::off when it writes nothing.
  Level level_for(std::string_view source) const;
  bool enabled(std::string_view source, Level level) const;

private:
  friend LogFilter parse_filter(std::string_view text);
  struct Directive {
    std::string source;
    Level level;
  };
  std::optional<Level> default_level_;
  std::vector<Directive> directives_;
};

// Parses a filter expression: comma-separated directives, each a level name
// (trace, debug, info, warn, error, off; any letter case) for all sources,
// "source=level", or a bare source name (every level for that source). When
// any directive does not parse (unknown level, more than one "=", empty
// source), the whole filter is "info". An expression without any directive
// writes errors only.
LogFilter parse_filter(std::string_view text);

// False when the environment variable NO_COLOR is set to a non-empty value.
bool colour_from_environment();

// "BASE.YYYY-MM-DD" with the UTC date of `when`.
std::string daily_file_name(std::string_view base, std::chrono::system_clock::time_point when);

// The line layout: "2026-12-15T13:20:01.123456Z  INFO ThreadId(4242) ostrel::server: text"
// (the thread part only with `thread_id`), UTC, with colour escape codes when
// `colour` is set.
std::unique_ptr<spdlog::formatter> make_line_formatter(bool colour, bool thread_id);

// Where the lines go; the defaults are those of the program.
struct Output {
  bool colour = colour_from_environment();
  // Console sink; null means standard output.
  spdlog::sink_ptr console;
  // Lines waiting for the file writer; when full, the oldest are dropped so
  // that a logging thread never waits for the disk.
  std::size_t file_queue_lines = 8192;
};

// Installs the log output for the whole process: one logger per source of
// kSources, registered with spdlog (spdlog::get("ostrel::server") finds it),
// the "ostrel" logger as spdlog's default logger, and each logger's level set
// from `filter`. With `file_base`, lines also go to the daily file
// BASE.YYYY-MM-DD (relative paths against the working directory), appended to,
// reopened when the UTC date changes, written by a background thread. A
// second call replaces the first installation.
void install(const LogFilter& filter, const std::optional<std::string>& file_base);
void install(const LogFilter& filter, const std::optional<std::string>& file_base,
             const Output& output);

// The logger of `source`. After install(), a source not yet known is created
// with the filter's level for it; before install(), a logger that writes
// nothing. Never null. Cheap enough to call for each line.
std::shared_ptr<spdlog::logger> logger(std::string_view source);

// Removes the installed loggers and waits until the file writer has written
// every queued line and closed the file. Loggers still held elsewhere write
// to the console only after this.
void shutdown();

}  // namespace ostrel::logging
