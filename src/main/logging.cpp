/*
 * Implements the filter, the line layout and the set of loggers from the logging header. Each
 * logger's level comes from the parsed LogFilter when the logger is created. Every logger writes
 * synchronously to one shared console sink. When a file base is given, each logger also forwards
 * lines through FileForwardSink to its own async logger, whose only sink is the shared
 * DailyFileSink, emptied by a single pool thread. All installation state sits in one State guarded
 * by its mutex; install() first tears down any earlier installation, and shutdown() stops
 * forwarding, drops the registered loggers and waits for the pool to drain.
 */
#include "main/logging.hpp"

#include <fmt/format.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace ostrel::logging {

// --- Filter ------------------------------------------------------------------------

namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  // A directive of only blanks becomes an empty view, which parse_filter skips like an empty
  // piece.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  // Only the spelling "error" maps to err; spdlog's own "err" and "critical" are not accepted, so
  // such a directive makes the whole filter fail to parse.
  if (lower == "error") return Level::err;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

// `source` is `target` or lies below it ("a::b" is below "a", "ab" is not).
bool covers(std::string_view target, std::string_view source) {
  if (!source.starts_with(target)) return false;
  return source.size() == target.size() || source.substr(target.size()).starts_with("::");
}

}  // namespace

LogFilter::LogFilter() : default_level_(Level::info) {}

Level LogFilter::level_for(std::string_view source) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // On equal length the later directive wins.
    if (covers(d.source, source) && (best == nullptr || d.source.size() >= best->source.size())) {
      best = &d;
    }
  }
  if (best != nullptr) return best->level;
  // Reached only when no directive matches; a filter parsed with source directives but no bare
  // level then writes nothing for other sources.
  return default_level_.value_or(Level::off);
}

bool LogFilter::enabled(std::string_view source, Level level) const {
  const Level min = level_for(source);
  // A message logged at off never passes, and a source whose level is off passes nothing.
  return min != Level::off && level != Level::off && level >= min;
}

LogFilter parse_filter(std::string_view text) {
  LogFilter filter;
  // Cleared so that only a bare level directive, or the no-directive rule below, sets the fallback
  // instead of the constructor's info.
  filter.default_level_.reset();
  bool any = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view directive = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Empty pieces, as in "info,,debug" or a trailing comma, are skipped and do not count as a
    // directive.
    if (directive.empty()) continue;
    any = true;
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        // A later bare level replaces an earlier one: "warn,debug" falls back to debug.
        filter.default_level_ = *level;
      } else {
        // A name that is not a level becomes a directive at trace, the lowest level, so that
        // source writes every level.
        filter.directives_.push_back({std::string(directive), Level::trace});
      }
      continue;
    }
    const std::string_view source = trim(directive.substr(0, eq));
    const std::string_view level_text = trim(directive.substr(eq + 1));
    const auto level = parse_level(level_text);
    // One bad directive discards everything parsed so far: "ostrel=debug,x=a=b" fails on the
    // second "=" and yields the default filter, info for all sources.
    if (source.empty() || level_text.find('=') != std::string_view::npos || !level) {
      return LogFilter{};
    }
    filter.directives_.push_back({std::string(source), *level});
  }
  // Reached for text made only of blanks and commas.
  if (!any) filter.default_level_ = Level::err;
  return filter;
}

// --- Line layout ----------------------------------------------------------------------

bool colour_from_environment() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0';
}

std::string daily_file_name(std::string_view base, std::chrono::system_clock::time_point when) {
  // Flooring system_clock to days gives the UTC calendar date, so the file name does not depend on
  // the local time zone.
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(when)};
  return fmt::format("{}.{:04}-{:02}-{:02}", base, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_text(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      // INFO and WARN are padded to five characters so the text after the level lines up with
      // TRACE, DEBUG and ERROR.
      return " INFO";
    case Level::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

class LineFormatter final : public spdlog::formatter {
public:
  LineFormatter(bool colour, bool thread_id) : colour_(colour), thread_id_(thread_id) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    const auto secs = time_point_cast<seconds>(msg.time);
    const auto since = msg.time - secs;
    auto micros = duration_cast<microseconds>(since).count();
    auto whole = secs;
    // time_point_cast truncates toward zero, so 0.25 s before the epoch gives whole second 0 and
    // micros -250000, which becomes second -1 and micros 750000.
    if (micros < 0) {  // times before 1970 round towards the past
      micros += 1'000'000;
      whole -= seconds(1);
    }
    const auto epoch = whole.time_since_epoch().count();
    // Sinks format under their lock, so the cache needs no lock of its own.
    if (epoch != cached_epoch_ || cached_.empty()) {
      const std::time_t t = static_cast<std::time_t>(epoch);
      std::tm tm{};
      ::gmtime_r(&t, &tm);
      cached_ = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
      cached_epoch_ = epoch;
    }
    auto out = std::back_inserter(dest);
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (colour_) {
      fmt::format_to(out, "{}{}.{:06}Z{} {}{}{} ", kDim, cached_, micros, kReset,
                     level_colour(msg.level), level_text(msg.level), kReset);
      if (thread_id_) fmt::format_to(out, "{}ThreadId({}){} ", kDim, msg.thread_id, kReset);
      fmt::format_to(out, "{}{}:{} {}\n", kDim, name, kReset, payload);
    } else {
      fmt::format_to(out, "{}.{:06}Z {} ", cached_, micros, level_text(msg.level));
      if (thread_id_) fmt::format_to(out, "ThreadId({}) ", msg.thread_id);
      fmt::format_to(out, "{}: {}\n", name, payload);
    }
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    // The clone starts with an empty cache of its own; nothing is shared with the original.
    return std::make_unique<LineFormatter>(colour_, thread_id_);
  }

private:
  bool colour_;
  bool thread_id_;
  std::int64_t cached_epoch_ = 0;
  std::string cached_;
};

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter(bool colour, bool thread_id) {
  return std::make_unique<LineFormatter>(colour, thread_id);
}

// --- Sinks ------------------------------------------------------------------------------

namespace {

// Appends to BASE.YYYY-MM-DD, switching files when the UTC date of a line
// differs from the open file's. Runs on the writer thread only.
class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit DailyFileSink(std::string base) : base_(std::move(base)) {}

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto day = std::chrono::floor<std::chrono::days>(msg.time);
    // The decision uses the line's own time, not the clock, so a line queued before midnight UTC
    // still goes to the earlier day's file. day_ starts empty, so the first line always opens a
    // file.
    if (day != day_) {
      day_ = day;
      open_ = false;
      const std::string name = daily_file_name(base_, msg.time);
      try {
        // The false argument opens the file for appending instead of truncating it.
        file_.open(name, false);
        open_ = true;
      } catch (const spdlog::spdlog_ex& e) {
        // Reported once; the day's lines are dropped rather than retried.
        std::fprintf(stderr, "cannot open log file %s: %s\n", name.c_str(), e.what());
      }
    }
    if (!open_) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    file_.write(line);
    file_.flush();  // whole lines reach the file; this thread is off the request path
  }

  void flush_() override {
    if (open_) file_.flush();
  }

private:
  std::string base_;
  spdlog::details::file_helper file_;
  std::optional<std::chrono::sys_days> day_;  // of the open (or failed) file
  bool open_ = false;
};

// Hands each line of a source logger to that source's async logger, whose
// only sink is the daily file: the console stays synchronous, the file is
// written by the thread pool's worker. Stops forwarding once the
// installation is shut down.
class FileForwardSink final : public spdlog::sinks::sink {
public:
  FileForwardSink(std::shared_ptr<spdlog::async_logger> target,
                  std::shared_ptr<std::atomic<bool>> open)
      : target_(std::move(target)), open_(std::move(open)) {}

  void log(const spdlog::details::log_msg& msg) override {
    // The acquire load pairs with the release store in shutdown_locked; once it reads false, no
    // new line enters the file queue.
    if (open_->load(std::memory_order_acquire)) {
      target_->log(msg.time, msg.source, msg.level, msg.payload);
    }
  }
  void flush() override {
    if (open_->load(std::memory_order_acquire)) target_->flush();
  }
  // Ignored on purpose: the file layout is the one set on DailyFileSink, whatever pattern or
  // formatter spdlog pushes to this logger.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
  std::shared_ptr<spdlog::async_logger> target_;
  std::shared_ptr<std::atomic<bool>> open_;
};

std::shared_ptr<spdlog::logger> silent_logger() {
  static const auto logger = [] {
    // This logger has an empty name, a null sink and level off. It is returned before install()
    // and becomes the default after shutdown, so callers never receive null.
    auto l = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>());
    l->set_level(Level::off);
    return l;
  }();
  return logger;
}

struct State {
  std::mutex mutex;
  bool installed = false;
  LogFilter filter;
  spdlog::sink_ptr console;
  spdlog::sink_ptr file;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<std::atomic<bool>> file_open;
  std::vector<std::string> names;  // registered by us
};

State& state() {
  static State s;
  return s;
}

// Builds and registers the logger of `name`. Holds state().mutex.
std::shared_ptr<spdlog::logger> make_logger(State& s, const std::string& name) {
  // The console and file sinks are shared by every logger; only the async logger and its forwarder
  // are created per source.
  std::vector<spdlog::sink_ptr> sinks{s.console};
  if (s.pool) {
    auto async = std::make_shared<spdlog::async_logger>(
        name, s.file, s.pool, spdlog::async_overflow_policy::overrun_oldest);
    // Filtering happens once, at the source logger's level; the async logger passes everything it
    // is handed.
    async->set_level(Level::trace);
    sinks.push_back(std::make_shared<FileForwardSink>(std::move(async), s.file_open));
  }
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  // The level is fixed at creation; a different filter takes effect only through another
  // install().
  logger->set_level(s.filter.level_for(name));
  spdlog::drop(name);  // a logger registered by someone else gives way
  spdlog::register_logger(logger);
  // Records which registry entries shutdown_locked must drop, so loggers registered by others are
  // left alone.
  s.names.push_back(name);
  return logger;
}

void shutdown_locked(State& s) {
  if (!s.installed) return;
  // Forwarding is closed before the pool is released, so no line is queued while the worker drains
  // and exits.
  if (s.file_open) s.file_open->store(false, std::memory_order_release);
  for (const auto& name : s.names) spdlog::drop(name);
  s.names.clear();
  // Replacing the default releases the registry's last hold on the "ostrel" logger.
  spdlog::set_default_logger(silent_logger());
  // Destroying the pool lets its worker write every queued line, then joins it.
  s.pool.reset();
  s.file.reset();
  s.console.reset();
  s.file_open.reset();
  s.installed = false;
}

}  // namespace

void install(const LogFilter& filter, const std::optional<std::string>& file_base) {
  install(filter, file_base, Output{});
}

void install(const LogFilter& filter, const std::optional<std::string>& file_base,
             const Output& output) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Running the teardown under the same lock makes a second install replace the first, with its
  // queued file lines written out beforehand.
  shutdown_locked(s);

  s.filter = filter;
  s.console = output.console ? output.console : std::make_shared<spdlog::sinks::stdout_sink_mt>();
  s.console->set_formatter(make_line_formatter(output.colour, true));
  s.console->set_level(Level::trace);
  if (file_base) {
    s.file = std::make_shared<DailyFileSink>(*file_base);
    s.file->set_formatter(make_line_formatter(output.colour, false));
    // A single worker thread keeps file lines in queue order and makes it the only thread that
    // runs DailyFileSink.
    s.pool = std::make_shared<spdlog::details::thread_pool>(output.file_queue_lines, 1);
    s.file_open = std::make_shared<std::atomic<bool>>(true);
  }
  s.installed = true;
  // The sinks and pool must be set before this point, because make_logger reads them from State.
  for (std::string_view source : kSources) make_logger(s, std::string(source));
  // "ostrel" is one of kSources and was just registered, so this lookup finds it.
  spdlog::set_default_logger(spdlog::get("ostrel"));
}

std::shared_ptr<spdlog::logger> logger(std::string_view source) {
  const std::string name(source);
  // Lock-free fast path through spdlog's registry. The second lookup under the lock stops two
  // threads asking for the same new source from both creating it.
  if (auto found = spdlog::get(name)) return found;
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.installed) return silent_logger();
  if (auto found = spdlog::get(name)) return found;
  return make_logger(s, name);
}

void shutdown() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  shutdown_locked(s);
}

}  // namespace ostrel::logging
