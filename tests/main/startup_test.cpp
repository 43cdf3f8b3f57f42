// Runs the built binary as a user would and checks what it prints and returns.
#include "main/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "support/process.hpp"

namespace ostrel {
namespace {

using test::ProcessOptions;
using test::run_process;
using test::TempDir;

// Holds a loopback port bound and listening, so that the proxy cannot bind it.
class TakenPort {
public:
  TakenPort() {
    // The zero-initialised address asks for port 0 on loopback, so the kernel picks a free port
    // and `getsockname` reads it back; the socket keeps listening, so the proxy's bind on it
    // fails.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  // Host and port in the form the bind field of the configuration takes.
  std::string bind() const { return "127.0.0.1:" + std::to_string(port_); }

private:
  int fd_;
  std::uint16_t port_;
};

// An environment in which no per-user configuration can be found.
ProcessOptions isolated(const TempDir& dir) {
  // The working directory and HOME are both the temporary directory, so configuration lookups find
  // only files the test writes; NO_COLOR=1 keeps the output free of escape codes.
  ProcessOptions o;
  o.cwd = dir.path();
  o.env["HOME"] = dir.path();
  o.env["XDG_CONFIG_HOME"] = std::nullopt;
  o.env["NO_COLOR"] = "1";
  return o;
}

// Current UTC date as year-month-day, the suffix of the daily log file; the 16-byte buffer holds
// the 10 characters and the terminator.
std::string utc_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

TEST(StartupTest, VersionAndHelpExitZeroWithoutConfiguration) {
  TempDir dir;
  // Both flags answer before any configuration is searched for, so they exit 0 in an empty
  // directory.
  auto version = run_process({OSTREL_BINARY, "--version"}, isolated(dir));
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "ostrel 0.1.0\n");
  EXPECT_EQ(run_process({OSTREL_BINARY, "-V"}, isolated(dir)).out, "ostrel 0.1.0\n");

  auto help = run_process({OSTREL_BINARY, "--help"}, isolated(dir));
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text :
       {"Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
        "--config", "-c", "CONFIG", "Configuration file path", "ostrel.yaml", "--log-level", "-l",
        "LOG_LEVEL", "Log level (trace, debug, info, warn, error)", "--version", "--help"}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

TEST(StartupTest, CommandLineErrorsExitTwoWithUsage) {
  TempDir dir;
  // An unknown option, an option missing its value and a stray positional argument each exit 2,
  // print usage on stderr and nothing on stdout.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{OSTREL_BINARY, "--nope"}, {OSTREL_BINARY, "--config"},
        {OSTREL_BINARY, "-l"}, {OSTREL_BINARY, "stray"}}) {
    SCOPED_TRACE(args.back());
    auto r = run_process(args, isolated(dir));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(StartupTest, MissingConfigurationExitsOneWithTheDebugRendering) {
  TempDir dir;
  // Neither ostrel.yaml nor a fallback exists: exit 1, with the error printed on stderr in a
  // nested debug form that quotes and escapes the requested file name.
  auto r = run_process({OSTREL_BINARY}, isolated(dir));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: Config(NotFound(\"Configuration file not found: \\\"ostrel.yaml\\\". Create "
            "one from config/default.yaml\"))\n");
  EXPECT_EQ(r.out, "");
}

TEST(StartupTest, BadBindAddressExitsOne) {
  TempDir dir;
  // A host name where an IP address and port are required fails validation, so the run exits 1.
  dir.write("ostrel.yaml", "server:\n  bind: \"localhost:8080\"\n");
  auto r = run_process({OSTREL_BINARY}, isolated(dir));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n");
}

TEST(StartupTest, AddressInUseExitsOneAfterTheThreeStartLines) {
  TempDir dir;
  TakenPort taken;
  // The configuration name contains a space and the log file path is relative; the daily file is
  // then looked for inside the temporary directory.
  const std::string cfg = dir.write("proxy config.yaml", "server:\n  bind: \"" + taken.bind() +
                                                             "\"\nlogging:\n  file: proxy.log\n");
  auto r = run_process({OSTREL_BINARY, "-c", cfg}, isolated(dir));
  EXPECT_EQ(r.exit_code, 1);
  // `rfind` at position 0 works as a starts-with check on stderr.
  EXPECT_EQ(r.err.rfind("Error: Io(Os { code: 98, message: \"Address already in use\" })", 0), 0u)
      << r.err;

  const auto start = r.out.find("Starting OSTREL v0.1.0");
  const auto loaded = r.out.find("Configuration loaded from: \"" + cfg + "\"");
  const auto proxy = r.out.find("Starting OSTREL proxy server on " + taken.bind());
  ASSERT_NE(start, std::string::npos) << r.out;
  ASSERT_NE(loaded, std::string::npos) << r.out;
  ASSERT_NE(proxy, std::string::npos) << r.out;
  // The three start lines must appear in this order before the bind failure ends the run.
  EXPECT_LT(start, loaded);
  EXPECT_LT(loaded, proxy);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "NO_COLOR=1 allows no escape codes";

  // The daily file named by the UTC date holds the same lines.
  const auto file = test::read_file(dir.path() + "/proxy.log." + utc_date());
  EXPECT_NE(file.find("Starting OSTREL v0.1.0"), std::string::npos);
  EXPECT_NE(file.find("Starting OSTREL proxy server on"), std::string::npos);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
}

TEST(StartupTest, ColourUnlessNoColorIsNonEmpty) {
  TempDir dir;
  TakenPort taken;
  dir.write("ostrel.yaml", "server:\n  bind: \"" + taken.bind() + "\"\n");
  auto opts = isolated(dir);
  // An empty NO_COLOR leaves colour on, so the console output must contain escape codes.
  opts.env["NO_COLOR"] = "";
  auto r = run_process({OSTREL_BINARY}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find('\x1b'), std::string::npos) << r.out;
}

TEST(StartupTest, FallsBackToTheShippedDefaultButNamesTheRequestedPath) {
  TempDir dir;
  TakenPort taken;
  dir.write("config/default.yaml", "server:\n  bind: \"" + taken.bind() + "\"\n");
  // With no ostrel.yaml the shipped config/default.yaml is loaded, yet the start line still names
  // the requested path.
  auto r = run_process({OSTREL_BINARY}, isolated(dir));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Configuration loaded from: \"ostrel.yaml\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Starting OSTREL proxy server on " + taken.bind()), std::string::npos);
}

TEST(StartupTest, LogLevelOptionOverridesTheConfiguration) {
  TempDir dir;
  TakenPort taken;
  dir.write("ostrel.yaml",
            "server:\n  bind: \"" + taken.bind() + "\"\nlogging:\n  level: warn\n");
  struct Case {
    std::vector<std::string> args;
    bool info_shown;
  };
  // The option replaces the configured warn level, and whether the info-level start line appears
  // shows which filter took effect; an option of error hides it just as warn does.
  const Case cases[] = {
      {{OSTREL_BINARY}, false},
      {{OSTREL_BINARY, "--log-level", "debug"}, true},
      {{OSTREL_BINARY, "-l", "ostrel=info,warn"}, true},
      // A directive that does not parse makes the whole filter "info".
      {{OSTREL_BINARY, "-l", "ostrel=loud"}, true},
      {{OSTREL_BINARY, "-l", "error"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run_process(c.args, isolated(dir));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.find("Starting OSTREL v0.1.0") != std::string::npos, c.info_shown) << r.out;
  }
}

}  // namespace
}  // namespace ostrel
