/*
 * Tests the logging setup. `parse_filter` turns a comma-separated directive string into a
 * `LogFilter` whose `level_for` picks the level of the best matching source. `make_line_formatter`
 * renders the timestamped line with optional colour and thread id. `install` wires a console sink
 * and an optional daily file, named by the UTC date, behind per-source spdlog loggers. The fixture
 * gives each test a private directory and a captured console. Tests call `shutdown` before reading
 * output, so queued file lines are written and the global loggers are reset for the next test.
 */
#include "main/logging.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ostrel::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

TEST(LogFilter, Directives) {
  // One case: the level the parsed filter gives one source name.
  struct Case {
    const char* filter;
    const char* source;
    Level expected;
  };
  const Case cases[] = {
      {"info", "ostrel::server", Level::info},
      {"DEBUG", "anything", Level::debug},
      {"Warn", "ostrel", Level::warn},
      {"error", "ostrel", Level::err},
      {"off", "ostrel", Level::off},
      // A source directive covers the sources below it; the longest match wins.
      {"ostrel::server=debug,info", "ostrel::server", Level::debug},
      {"ostrel::server=debug,info", "ostrel::server::http", Level::debug},
      {"ostrel::server=debug,info", "ostrel::config", Level::info},
      {"ostrel::server=debug,info", "ostrel::serverless", Level::info},
      {"ostrel=warn,ostrel::server=trace", "ostrel::llm", Level::warn},
      {"ostrel::server=trace,ostrel=warn", "ostrel::server", Level::trace},
      {"ostrel=warn,ostrel::server=trace", "other", Level::off},
      // A bare source name enables every level for it only.
      {"ostrel::intent", "ostrel::intent", Level::trace},
      {"ostrel::intent", "ostrel", Level::off},
      // Spaces around directives and letter case of levels do not matter.
      {" warn , ostrel::llm = Debug ", "ostrel::llm", Level::debug},
      {" warn , ostrel::llm = Debug ", "ostrel", Level::warn},
      // The later of two equal directives wins.
      {"ostrel=debug,ostrel=error", "ostrel", Level::err},
      {"info,debug", "x", Level::debug},
      {"ostrel=off,info", "ostrel::server", Level::off},
      // Any directive that does not parse makes the whole filter "info".
      {"ostrel::server=verbose,debug", "ostrel::server", Level::info},
      {"ostrel::server=verbose,debug", "ostrel", Level::info},
      {"ostrel=debug=trace", "ostrel", Level::info},
      {"=debug", "ostrel", Level::info},
      {"ostrel=", "ostrel", Level::info},
      // No directive at all: errors only.
      {"", "ostrel", Level::err},
      {" , ", "ostrel", Level::err},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string("filter \"") + tc.filter + "\" source " + tc.source);
    EXPECT_EQ(parse_filter(tc.filter).level_for(tc.source), tc.expected);
  }
}

TEST(LogFilter, Enabled) {
  // Warn by default, with debug for the server source; `enabled` is true when the asked level is
  // at least the level the source resolves to.
  const LogFilter filter = parse_filter("ostrel::server=debug,warn");
  EXPECT_TRUE(filter.enabled("ostrel::server", Level::debug));
  EXPECT_FALSE(filter.enabled("ostrel::server", Level::trace));
  EXPECT_TRUE(filter.enabled("ostrel::config", Level::err));
  EXPECT_FALSE(filter.enabled("ostrel::config", Level::info));
  EXPECT_FALSE(parse_filter("off").enabled("ostrel", Level::err));
  // A default-constructed `LogFilter` allows info but not debug, unlike parsing an empty string,
  // which gives errors only.
  EXPECT_TRUE(LogFilter().enabled("ostrel", Level::info));
  EXPECT_FALSE(LogFilter().enabled("ostrel", Level::debug));
}

// Builds a log record without any logger, with an empty source location and the source as logger
// name; the fixed thread id makes the ThreadId text predictable.
spdlog::details::log_msg message(system_clock::time_point when, std::string_view source,
                                 Level level, std::string_view text) {
  spdlog::details::log_msg msg(when, spdlog::source_loc{},
                               spdlog::string_view_t(source.data(), source.size()), level,
                               spdlog::string_view_t(text.data(), text.size()));
  msg.thread_id = 4242;
  return msg;
}

// Formats one record through a fresh formatter and returns the bytes, trailing newline included.
std::string format(bool colour, bool thread_id, const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  make_line_formatter(colour, thread_id)->format(msg, buf);
  return std::string(buf.data(), buf.size());
}

// 2026-12-15T13:20:01.123456Z
const system_clock::time_point kWhen =
    sys_days{year{2026} / 12 / 15} + hours{13} + minutes{20} + seconds{1} + microseconds{123456};

TEST(LineFormat, PlainLayout) {
  // Level names are right-aligned to five characters, so INFO and WARN gain a leading space; the
  // thread id appears only when asked for; microseconds are padded to six digits; an empty message
  // still leaves ": " and the newline.
  EXPECT_EQ(format(false, true, message(kWhen, "ostrel::server", Level::info, "hello")),
            "2026-12-15T13:20:01.123456Z  INFO ThreadId(4242) ostrel::server: hello\n");
  EXPECT_EQ(format(false, false, message(kWhen, "ostrel", Level::warn, "w")),
            "2026-12-15T13:20:01.123456Z  WARN ostrel: w\n");
  EXPECT_EQ(format(false, false, message(kWhen, "ostrel", Level::err, "e")),
            "2026-12-15T13:20:01.123456Z ERROR ostrel: e\n");
  EXPECT_EQ(format(false, false, message(sys_days{year{2027} / 1 / 1}, "ostrel", Level::trace, "")),
            "2027-01-01T00:00:00.000000Z TRACE ostrel: \n");
}

TEST(LineFormat, ColouredLayout) {
  // Every field but the message is wrapped in its own escape sequence and reset before the
  // following space; the message text stays plain.
  EXPECT_EQ(format(true, true, message(kWhen, "ostrel::llm", Level::debug, "d")),
            "\x1b[2m2026-12-15T13:20:01.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
            "\x1b[2mThreadId(4242)\x1b[0m \x1b[2mostrel::llm:\x1b[0m d\n");
}

TEST(LineFormat, SecondCacheFollowsTheClock) {
  // One formatter formats a time, a time one second later, then the first time again, so any text
  // it reuses between calls must be rebuilt whenever the second changes, in either direction.
  auto formatter = make_line_formatter(false, false);
  for (auto when : {kWhen, kWhen + seconds{1}, kWhen}) {
    spdlog::memory_buf_t buf;
    formatter->format(message(when, "s", Level::info, "x"), buf);
    const auto expected = when == kWhen ? "2026-12-15T13:20:01.123456Z  INFO s: x\n"
                                        : "2026-12-15T13:20:02.123456Z  INFO s: x\n";
    EXPECT_EQ(std::string(buf.data(), buf.size()), expected);
  }
}

using test::ScopedEnv;

TEST(LineFormat, NoColorRule) {
  {
    // `colour_from_environment` turns colour off only for a non-empty NO_COLOR; unset and empty
    // both leave it on. Each block sets NO_COLOR through its own `ScopedEnv`.
    ScopedEnv env("NO_COLOR", nullptr);
    EXPECT_TRUE(colour_from_environment());
  }
  {
    ScopedEnv env("NO_COLOR", "");
    EXPECT_TRUE(colour_from_environment());
  }
  {
    ScopedEnv env("NO_COLOR", "1");
    EXPECT_FALSE(colour_from_environment());
  }
}

TEST(DailyFile, NameCarriesTheUtcDate) {
  // The name is the base path, a dot and the UTC calendar date; the base may contain a directory,
  // and one microsecond before midnight still takes the earlier day.
  EXPECT_EQ(daily_file_name("proxy.log", kWhen), "proxy.log.2026-12-15");
  EXPECT_EQ(daily_file_name("logs/o", sys_days{year{2027} / 1 / 1} - microseconds{1}),
            "logs/o.2026-12-31");
  EXPECT_EQ(daily_file_name("o", sys_days{year{2027} / 1 / 1}), "o.2027-01-01");
}

// An installation writing to a captured console and a file in a fresh directory.
class InstalledLogging : public ::testing::Test {
protected:
  InstalledLogging() {
    // `mkdtemp` creates the directory and rewrites the XXXXXX in place, so the template must be a
    // writable buffer; failure throws and fails the test before any logging is installed.
    std::string tmpl = (fs::temp_directory_path() / "ostrel-logging-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    base_ = (dir_ / "proxy.log").string();
  }
  ~InstalledLogging() override {
    // `shutdown` comes before removing the directory so that loggers from the test are torn down
    // first; `remove_all` reports errors into `ec` instead of throwing from a destructor.
    shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Console goes to the captured stream and the file to `base_`; colour is given explicitly
  // instead of being left to the environment.
  void install_with(const char* filter, bool colour) {
    Output output;
    output.colour = colour;
    output.console = std::make_shared<spdlog::sinks::ostream_sink_mt>(console_);
    install(parse_filter(filter), base_, output);
  }

  // Whole file as bytes; a file that does not exist reads as an empty string, which the midnight
  // fallback below depends on.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Captured console text, written by the sink and read by the assertions.
  std::ostringstream console_;
  fs::path dir_;
  std::string base_;
};

TEST_F(InstalledLogging, LinesPassTheFilterToConsoleAndFile) {
  install_with("ostrel::server=debug,warn", false);
  // `install` registers the source loggers with spdlog, and `logger()` returns the same registered
  // instance.
  ASSERT_NE(spdlog::get("ostrel::server"), nullptr);
  EXPECT_EQ(spdlog::get("ostrel::server"), logger("ostrel::server"));

  const auto before = system_clock::now();
  // The hidden lines fail their source's level: trace is below server's debug and info below the
  // warn default. `ostrel::server::http` inherits debug from `ostrel::server` by prefix. The
  // default logger writes as source ostrel, so it follows warn and drops info.
  logger("ostrel::server")->debug("routed {}", 1);
  logger("ostrel::server")->trace("hidden trace");
  logger("ostrel::config")->info("hidden info");
  logger("ostrel::config")->warn("kept warn");
  logger("ostrel::server::http")->debug("below server");
  spdlog::info("through the default logger");
  spdlog::warn("default warn");
  // Date taken before logging, so the file read below is that of the writing time unless midnight
  // passes meanwhile.
  const std::string file_name = daily_file_name(base_, before);
  shutdown();  // drains the file queue

  const std::string console = console_.str();
  // The console line carries the thread id, and with colour false no escape sequence appears
  // anywhere.
  EXPECT_NE(console.find(" DEBUG ThreadId("), std::string::npos) << console;
  EXPECT_NE(console.find(") ostrel::server: routed 1\n"), std::string::npos) << console;
  EXPECT_NE(console.find("ostrel::config: kept warn\n"), std::string::npos);
  EXPECT_NE(console.find("ostrel::server::http: below server\n"), std::string::npos);
  EXPECT_NE(console.find("ostrel: default warn\n"), std::string::npos);
  EXPECT_EQ(console.find("hidden"), std::string::npos);
  EXPECT_EQ(console.find("through the default logger"), std::string::npos);
  EXPECT_EQ(console.find("\x1b["), std::string::npos);

  // The test may straddle midnight UTC: the lines are in one of the two files.
  std::string file = read(file_name);
  if (file.empty()) file = read(daily_file_name(base_, system_clock::now()));
  EXPECT_NE(file.find(" DEBUG ostrel::server: routed 1\n"), std::string::npos) << file;
  EXPECT_NE(file.find("  WARN ostrel::config: kept warn\n"), std::string::npos);
  EXPECT_NE(file.find("ostrel::server::http: below server\n"), std::string::npos);
  // The file layout leaves out the thread id that the console shows.
  EXPECT_EQ(file.find("ThreadId"), std::string::npos);
  EXPECT_EQ(file.find("hidden"), std::string::npos);
}

TEST_F(InstalledLogging, FileIsAppendedAndFollowsTheUtcDate) {
  // Records carry explicit times, so the file chosen follows each record's own time, not the wall
  // clock; the second install appends to the existing file for the first day instead of truncating
  // it.
  const auto day1 = sys_days{year{2026} / 12 / 15} + hours{23} + minutes{59};
  const auto day2 = sys_days{year{2026} / 12 / 16} + minutes{1};
  install_with("info", false);
  logger("ostrel")->log(day1, {}, Level::info, "first run");
  shutdown();
  install_with("info", false);
  logger("ostrel")->log(day1, {}, Level::info, "second run");
  logger("ostrel")->log(day2, {}, Level::info, "next day");
  shutdown();

  EXPECT_EQ(read(base_ + ".2026-12-15"),
            "2026-12-15T23:59:00.000000Z  INFO ostrel: first run\n"
            "2026-12-15T23:59:00.000000Z  INFO ostrel: second run\n");
  EXPECT_EQ(read(base_ + ".2026-12-16"), "2026-12-16T00:01:00.000000Z  INFO ostrel: next day\n");
}

TEST_F(InstalledLogging, NoColorAppliesToBothOutputs) {
  const auto day = sys_days{year{2026} / 12 / 15};
  // With `Output.colour` left unset, `install` decides from NO_COLOR, and the decision covers the
  // file as well: an empty NO_COLOR puts escape codes into both.
  for (const char* no_color : {"1", ""}) {
    SCOPED_TRACE(std::string("NO_COLOR=\"") + no_color + "\"");
    ScopedEnv env("NO_COLOR", no_color);
    // Console text and that day's file are cleared so each iteration sees only its own line.
    console_.str("");
    fs::remove(base_ + ".2026-12-15");
    Output output;  // colour from the environment
    output.console = std::make_shared<spdlog::sinks::ostream_sink_mt>(console_);
    install(parse_filter("info"), base_, output);
    logger("ostrel")->log(day, {}, Level::info, "line");
    shutdown();
    const bool escapes = *no_color == '\0';
    EXPECT_EQ(console_.str().find("\x1b[") != std::string::npos, escapes) << console_.str();
    const std::string file = read(base_ + ".2026-12-15");
    ASSERT_NE(file.find("line"), std::string::npos);
    EXPECT_EQ(file.find("\x1b[") != std::string::npos, escapes) << file;
  }
}

TEST(Logging, SilentBeforeInstallAndWithoutFile) {
  // Before any install, `logger()` still returns a logger, but one that drops even errors.
  shutdown();
  auto silent = logger("ostrel::server");
  ASSERT_NE(silent, nullptr);
  EXPECT_FALSE(silent->should_log(Level::err));

  std::ostringstream console;
  Output output;
  output.colour = false;
  output.console = std::make_shared<spdlog::sinks::ostream_sink_mt>(console);
  // No file path: output goes to the console only. Each name in `kSources` is registered with its
  // level taken from the filter, and a deeper name such as `ostrel::pipeline::stage` gets its
  // level from the filter by prefix when it is first asked for.
  install(parse_filter("ostrel::pipeline=debug,ostrel=warn"), std::nullopt, output);
  for (std::string_view source : kSources) {
    SCOPED_TRACE(std::string(source));
    auto l = spdlog::get(std::string(source));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->level(), source == "ostrel::pipeline" ? Level::debug : Level::warn);
  }
  EXPECT_EQ(logger("ostrel::pipeline::stage")->level(), Level::debug);
  logger("ostrel::pipeline")->debug("no file");
  shutdown();
  EXPECT_NE(console.str().find("ostrel::pipeline: no file\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::logging
