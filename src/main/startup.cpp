/*
 * Runs the program: parses the command line, loads the configuration, installs logging, then
 * creates and runs the server. Each failure after parsing, and every return from the server,
 * prints the error's debug text and exits with 1.
 */
#include "main/startup.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "error/error.hpp"
#include "main/logging.hpp"
#include "server/server.hpp"

namespace ostrel {

namespace {

constexpr const char* kDescription =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs";

struct Args {
  std::string config = "ostrel.yaml";
  std::optional<std::string> log_level;
};

// The parser's error followed by the usage line, for standard error.
std::string usage_failure(const CLI::App* app, const CLI::Error& e) {
  std::string out = std::string(e.what()) + "\n";
  out += "Usage: " + app->get_name() + " [OPTIONS]\n";
  out += "For more information, try '--help'.\n";
  return out;
}

int fail(const Error& error) {
  std::fprintf(stderr, "Error: %s\n", error.debug().c_str());
  return 1;
}

}  // namespace

int run_main(int argc, char** argv) {
  CLI::App app{kDescription, "ostrel"};
  Args args;
  app.add_option("-c,--config", args.config, "Configuration file path")
      ->type_name("CONFIG")
      ->capture_default_str();
  app.add_option("-l,--log-level", args.log_level, "Log level (trace, debug, info, warn, error)")
      ->type_name("LOG_LEVEL");
  app.set_version_flag("-V,--version", "ostrel 0.1.0");
  app.failure_message(usage_failure);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    // CLI11 gives 0 after printing --help or --version output; any other parse failure becomes
    // exit code 2.
    return code == 0 ? 0 : 2;
  }

  auto config = Config::load(args.config);
  if (!config) return fail(Error(config.error()));

  // A --log-level value replaces the configured level entirely and goes through parse_filter, so a
  // full expression such as "ostrel::llm=debug" is accepted as well.
  const std::string level = args.log_level.value_or(config->logging.level);
  logging::install(logging::parse_filter(level), config->logging.file);

  auto log = logging::logger("ostrel");
  log->info("Starting OSTREL v0.1.0");
  log->info("Configuration loaded from: {}", quote_path(args.config));

  auto server = server::Server::create(std::move(*config));
  const Error error = server ? server->run() : server.error();
  // Must run before returning, so queued file lines are written before the process exits.
  logging::shutdown();  // the file writer drains its queue first
  return fail(error);
}

}  // namespace ostrel
