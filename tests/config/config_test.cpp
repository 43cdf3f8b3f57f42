/*
 * Tests how `Config` reads YAML, loads files and searches for a configuration. Parse tests give
 * text to `from_yaml` and compare the result with a default `Config` edited by a lambda, or check
 * the error's kind and message. File tests write into a `TempDir` removed on scope exit.
 * `ConfigSearchTest` points the default and user files into that directory and captures what is
 * logged on "ostrel::config". Environment tests change HOME, XDG_CONFIG_HOME and the working
 * directory only for the life of scoped objects.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using Kind = ConfigError::Kind;

// --- Reading YAML text -----------------------------------------------------------

TEST(ConfigParse, OnlyBindGivenKeepsEveryOtherDefault) {
  // `Config` equality compares every field, so this also proves that no other field moved away
  // from its default.
  auto c = Config::from_yaml("server:\n  bind: \"0.0.0.0:9000\"\n");
  ASSERT_TRUE(c) << c.error().display();
  Config expected;
  expected.server.bind = "0.0.0.0:9000";
  EXPECT_EQ(*c, expected);
}

// Pins each default. The shipped `default.yaml` is compared with `Config{}` further down, so
// changing a default here also means changing that file.
TEST(ConfigParse, DefaultsMatchTheTables) {
  const Config c;
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  EXPECT_EQ(c.server.upstream_timeout_secs, 120u);
  EXPECT_FALSE(c.server.sanitize_tools);
  EXPECT_EQ(c.llm.endpoint, "http://127.0.0.1:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.max_context, 8192u);
  EXPECT_EQ(c.llm.temperature, 0.1f);
  EXPECT_EQ(c.llm.top_p, 0.9f);
  EXPECT_EQ(c.llm.top_k, 40u);
  EXPECT_EQ(c.llm.repeat_penalty, 1.1f);
  EXPECT_EQ(c.llm.timeout_secs, 30u);
  EXPECT_TRUE(c.routing.local_only_intents.empty());
  EXPECT_EQ(c.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
  EXPECT_EQ(c.routing.confidence_threshold, 0.8f);
  EXPECT_EQ(c.image_pipeline.jpeg_quality, 75u);
  // Only the number of ignored directories is pinned, not their names.
  EXPECT_EQ(c.image_pipeline.ignored_directories.size(), 6u);
  EXPECT_EQ(c.tool_execution.allowed_commands.back(), "npm");
  EXPECT_EQ(c.tool_execution.require_confirmation_for, (std::vector<std::string>{"rm"}));
  EXPECT_EQ(c.tool_execution.max_output_bytes, 65536u);
  EXPECT_EQ(c.cache.similarity_threshold, 0.92f);
  EXPECT_EQ(c.cache.cache_dir, ".cache/ostrel");
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "pretty");
  EXPECT_FALSE(c.logging.file.has_value());
}

// A case lists only the fields it changes; every other field is expected to keep its default.
struct AcceptCase {
  const char* name;
  const char* yaml;
  std::function<void(Config&)> expect;  // turns the defaults into the expected value
};

// Covers empty and null documents, ignored unknown keys, merge keys and aliases, integer
// notations, core-schema booleans and scalars, explicit tags, special floats and flow style.
TEST(ConfigParse, AcceptedDocuments) {
  const AcceptCase cases[] = {
      {"empty text", "", [](Config&) {}},
      {"only a comment", "# nothing here\n", [](Config&) {}},
      {"empty document marker", "---\n", [](Config&) {}},
      {"null root", "~\n", [](Config&) {}},
      {"null section", "server:\nllm:\n  model: m\n", [](Config& c) { c.llm.model = "m"; }},
      {"unknown section and keys", "extra: {a: 1}\nserver:\n  colour: blue\n  bind: b\n",
       [](Config& c) { c.server.bind = "b"; }},
      {"tool-execution with only enabled", "tool-execution:\n  enabled: false\n",
       [](Config& c) { c.tool_execution.enabled = false; }},
      {"threshold 0.0", "routing:\n  confidence-threshold: 0.0\n",
       [](Config& c) { c.routing.confidence_threshold = 0.0f; }},
      {"threshold 1.0", "routing:\n  confidence-threshold: 1.0\n",
       [](Config& c) { c.routing.confidence_threshold = 1.0f; }},
      {"threshold written as integer", "routing:\n  confidence-threshold: 1\n",
       [](Config& c) { c.routing.confidence_threshold = 1.0f; }},
      {"jpeg-quality bounds", "image-pipeline:\n  jpeg-quality: 100\n  max-dimension: 1\n",
       [](Config& c) {
         c.image_pipeline.jpeg_quality = 100;
         c.image_pipeline.max_dimension = 1;
       }},
      {"null logging.file", "logging:\n  file: null\n", [](Config&) {}},
      {"empty logging.file", "logging:\n  file:\n", [](Config&) {}},
      {"tilde logging.file", "logging:\n  file: ~\n", [](Config&) {}},
      {"quoted tilde is a name", "logging:\n  file: \"~\"\n",
       [](Config& c) { c.logging.file = "~"; }},
      {"logging.file", "logging:\n  file: proxy.log\n",
       [](Config& c) { c.logging.file = "proxy.log"; }},
      {"merge key, explicit key wins",
       "x-shared: &shared\n  model: merged\n  timeout-secs: 5\n"
       "llm:\n  <<: *shared\n  model: explicit\n",
       [](Config& c) {
         // The explicit `model` beats the merged one, while the merged `timeout-secs`, which has
         // no explicit key, still applies.
         c.llm.model = "explicit";
         c.llm.timeout_secs = 5;
       }},
      {"merge key written after the explicit key",
       "base: &b {bind: merged, sanitize-tools: true}\nserver:\n  bind: explicit\n  <<: *b\n",
       [](Config& c) {
         // Explicit keys win even when `<<` comes after them in the mapping.
         c.server.bind = "explicit";
         c.server.sanitize_tools = true;
       }},
      {"merge of several mappings",
       "a: &a {top-k: 1}\nb: &b {top-k: 2, max-context: 3}\nllm:\n  <<: [*a, *b]\n",
       [](Config& c) {
         // With a list of merged mappings the earlier one wins a shared key: `top-k` is 1 from
         // `*a`, not 2 from `*b`, while `max-context` 3 comes from `*b` alone.
         c.llm.top_k = 1;
         c.llm.max_context = 3;
       }},
      {"alias of a list", "x: &l [A, B]\nrouting:\n  local-only-intents: *l\n",
       [](Config& c) {
         c.routing.local_only_intents = {"A", "B"};
       }},
      {"widest unsigned values",
       "server:\n  upstream-timeout-secs: 18446744073709551615\n"
       "llm:\n  top-k: 4294967295\n",
       [](Config& c) {
         // `upstream-timeout-secs` takes 2^64 - 1 and `top-k` takes 2^32 - 1; one more fails among
         // the refused cases.
         c.server.upstream_timeout_secs = std::numeric_limits<std::uint64_t>::max();
         c.llm.top_k = std::numeric_limits<std::uint32_t>::max();
       }},
      {"hex, octal, plus sign and minus zero",
       "llm:\n  max-context: 0x10\n  top-k: 0o17\n  timeout-secs: +7\n"
       "cache:\n  ttl-minutes: -0\n",
       [](Config& c) {
         // 0x10 reads as 16 and 0o17 as 15. "-0" is accepted as 0 for an unsigned key, while -1 is
         // refused below.
         c.llm.max_context = 16;
         c.llm.top_k = 15;
         c.llm.timeout_secs = 7;
         c.cache.ttl_minutes = 0;
       }},
      {"core-schema booleans", "server:\n  sanitize-tools: TRUE\ncache:\n  enabled: False\n",
       [](Config& c) {
         // Core-schema spellings in any of the three cases are booleans. The YAML 1.1 "yes" is
         // refused below.
         c.server.sanitize_tools = true;
         c.cache.enabled = false;
       }},
      {"plain numbers are text for text keys", "llm:\n  model: 7\n  endpoint: true\n",
       [](Config& c) {
         // For text keys, plain scalars keep their written text even when they would resolve as a
         // number or a boolean.
         c.llm.model = "7";
         c.llm.endpoint = "true";
       }},
      {"explicit standard tags", "llm:\n  model: !!str 7\n  top-k: !!int 9\n  top-p: !!float 1\n",
       [](Config& c) {
         c.llm.model = "7";
         c.llm.top_k = 9;
         c.llm.top_p = 1.0f;
       }},
      {"floats", "llm:\n  temperature: -.inf\n  top-p: .5\n  repeat-penalty: 2.\n",
       [](Config& c) {
         // No range rule applies to `temperature`, so negative infinity is stored as read.
         c.llm.temperature = -std::numeric_limits<float>::infinity();
         c.llm.top_p = 0.5f;
         c.llm.repeat_penalty = 2.0f;
       }},
      {"flow style and quoted keys", "{\"server\": {'bind': x}}",
       [](Config& c) { c.server.bind = "x"; }},
  };
  // `ASSERT_TRUE` returns from the whole test, so a failing case hides the cases after it.
  // `SCOPED_TRACE` names the failing case.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Config::from_yaml(tc.yaml);
    ASSERT_TRUE(c) << c.error().display();
    Config expected;
    tc.expect(expected);
    EXPECT_EQ(*c, expected);
  }
}

// Pins that a NaN threshold gets through the 0.0 to 1.0 range rule and reaches the `Config`
// unchanged.
TEST(ConfigParse, NotANumberThresholdPassesValidation) {
  auto c = Config::from_yaml("routing:\n  confidence-threshold: .NaN\n");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_TRUE(std::isnan(c->routing.confidence_threshold));
}

struct RefuseCase {
  const char* name;
  const char* yaml;
  Kind kind;
  const char* message;  // the whole message for Validation, a part of it for Parse
};

// Several cases pin the order of the checks. An empty `bind` is reported before an empty
// `endpoint`, and the threshold before the image rules. A `jpeg-quality` of 255 fits the 8-bit
// field and fails validation, while 256 already fails while reading.
TEST(ConfigParse, RefusedDocuments) {
  const RefuseCase cases[] = {
      {"threshold above 1", "routing:\n  confidence-threshold: 1.01\n", Kind::Validation,
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"threshold below 0", "routing:\n  confidence-threshold: -0.1\n", Kind::Validation,
       "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"jpeg-quality 0", "image-pipeline:\n  jpeg-quality: 0\n", Kind::Validation,
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg-quality 101", "image-pipeline:\n  jpeg-quality: 101\n", Kind::Validation,
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg-quality 255", "image-pipeline:\n  jpeg-quality: 255\n", Kind::Validation,
       "image_pipeline.jpeg_quality must be between 1 and 100"},
      {"jpeg-quality 256 does not fit", "image-pipeline:\n  jpeg-quality: 256\n", Kind::Parse,
       "image-pipeline.jpeg-quality: 256 is out of range for an unsigned 8-bit integer"
       " at line 2 column 17"},
      {"max-dimension 0", "image-pipeline:\n  max-dimension: 0\n", Kind::Validation,
       "image_pipeline.max_dimension must be greater than 0"},
      {"empty bind comes first", "server:\n  bind: ''\nllm:\n  endpoint: ''\n", Kind::Validation,
       "server.bind must not be empty"},
      {"empty endpoint", "llm:\n  endpoint: \"\"\n", Kind::Validation,
       "llm.endpoint must not be empty"},
      {"threshold checked before image rules",
       "routing:\n  confidence-threshold: 2\nimage-pipeline:\n  max-dimension: 0\n",
       Kind::Validation, "routing.confidence_threshold must be between 0.0 and 1.0"},
      {"repeated key", "server:\n  bind: a\n  bind: b\n", Kind::Parse,
       "duplicate key at line 3 column 3"},
      {"repeated section", "llm: {}\nllm: {}\n", Kind::Parse, "duplicate key"},
      {"not YAML", "server: [1, 2\n", Kind::Parse, "at line"},
      {"string for an integer", "server:\n  bind: x\n  upstream-timeout-secs: abc\n", Kind::Parse,
       "server.upstream-timeout-secs: found the string \"abc\", expected an unsigned 64-bit "
       "integer at line 3 column 26"},
      {"quoted number for an integer", "llm:\n  max-context: \"8192\"\n", Kind::Parse,
       "llm.max-context: found the string \"8192\""},
      {"negative integer", "llm:\n  max-context: -1\n", Kind::Parse,
       "llm.max-context: negative value -1 is not allowed"},
      {"u64 overflow", "llm:\n  max-context: 18446744073709551616\n", Kind::Parse,
       "out of range for an unsigned 64-bit integer"},
      {"u32 overflow", "llm:\n  top-k: 4294967296\n", Kind::Parse,
       "llm.top-k: 4294967296 is out of range for an unsigned 32-bit integer"},
      {"float for an integer", "llm:\n  top-k: 1.5\n", Kind::Parse,
       "found the float 1.5, expected an unsigned 32-bit integer"},
      {"float out of range", "llm:\n  top-p: 1e50\n", Kind::Parse,
       "llm.top-p: 1e50 is out of range for a 32-bit float"},
      {"YAML 1.1 boolean", "cache:\n  enabled: yes\n", Kind::Parse,
       "cache.enabled: found the string \"yes\", expected a boolean"},
      {"null for a text key", "server:\n  bind:\n", Kind::Parse, "server.bind: found null"},
      {"mapping for a text key", "server:\n  bind: {a: 1}\n", Kind::Parse,
       "server.bind: found a mapping, expected a string at line 2 column 3"},
      {"list item not a string", "routing:\n  fast-local-intents: [SHELL, [x]]\n", Kind::Parse,
       "routing.fast-local-intents[1]: found a sequence"},
      {"scalar for a list", "routing:\n  fast-local-intents: SHELL\n", Kind::Parse,
       "routing.fast-local-intents: found the string \"SHELL\", expected a sequence"},
      {"section not a mapping", "server: 5\n", Kind::Parse,
       "server: found the integer 5, expected a mapping"},
      {"root not a mapping", "- a\n- b\n", Kind::Parse, "expected a mapping of sections"},
      {"unknown tag", "llm:\n  max-context: !big 5\n", Kind::Parse, "llm.max-context: tag !big"},
      {"tag that does not fit", "llm:\n  max-context: !!str 5\n", Kind::Parse,
       "found the string \"5\""},
      {"two documents", "server: {}\n---\nllm: {}\n", Kind::Parse, "more than one YAML document"},
      {"bad second document", "server: {}\n---\nllm: [\n", Kind::Parse, "at line"},
      {"unknown alias", "server:\n  bind: *nowhere\n", Kind::Parse, "at line"},
      {"bad merge value", "llm:\n  <<: 5\n", Kind::Parse, "at line"},
      {"text that is not UTF-8", "%\xc8", Kind::Parse, "not valid UTF-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Config::from_yaml(tc.yaml);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), tc.kind) << c.error().display();
    if (tc.kind == Kind::Validation) {
      EXPECT_EQ(c.error().message(), tc.message);
    } else {
      // Parse messages carry a key path and a location, so a part of the message is enough.
      // Validation messages are compared whole.
      EXPECT_NE(c.error().message().find(tc.message), std::string::npos) << c.error().message();
    }
  }
}

// Each level repeats the previous alias ten times, so `a1` stands for 100 items and `a9` for
// 10^10. The loader must refuse this with an "aliases expand" message rather than build it.
TEST(ConfigParse, AliasBombIsRefusedWithoutExpanding) {
  std::string yaml = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    // The first item has no leading comma, giving "[*a0, *a0, ...]" for `a1`.
    for (int k = 0; k < 10; ++k) yaml += (k ? ", *a" : "*a") + std::to_string(i - 1);
    yaml += "]\n";
  }
  auto c = Config::from_yaml(yaml);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::Parse);
  EXPECT_NE(c.error().message().find("aliases expand"), std::string::npos);
}

TEST(ConfigParse, ParseErrorRendersWithItsLocation) {
  auto c = Config::from_yaml("image-pipeline:\n  jpeg-quality: 256\n");
  ASSERT_FALSE(c);
  // `display` puts "Failed to parse configuration: " before the message. Column 17 is one-based:
  // two spaces, "jpeg-quality:" (13 characters) and a space take up 16.
  EXPECT_EQ(c.error().display(),
            "Failed to parse configuration: image-pipeline.jpeg-quality: 256 is out of range for "
            "an unsigned 8-bit integer at line 2 column 17");
}

// --- Files and the search order ----------------------------------------------------

class TempDir {
public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ostrel-config-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so it needs the writable buffer of `tmpl`.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error-code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const fs::path& relative, std::string_view content) const {
    const fs::path p = path_ / relative;
    fs::create_directories(p.parent_path());
    // Binary mode writes the bytes unchanged, which the invalid UTF-8 and byte-order-mark files
    // depend on.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

private:
  fs::path path_;
};

// Captures what Config::load logs on "ostrel::config".
class ConfigLog {
public:
  ConfigLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    // The "%l %v" pattern makes each captured line read "info <message>", and the trace level lets
    // every message through.
    auto logger = std::make_shared<spdlog::logger>("ostrel::config", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  // Dropping the name lets the next fixture register a logger under it again; spdlog refuses a
  // second logger with the same name.
  ~ConfigLog() { spdlog::drop("ostrel::config"); }
  std::string text() const { return out_.str(); }

private:
  std::ostringstream out_;
};

TEST(ConfigFile, ShippedDefaultFileHoldsTheDefaults) {
  // `OSTREL_SOURCE_DIR` comes from the build, so the test reads the file kept in the source tree.
  auto c = Config::load_from_file(fs::path(OSTREL_SOURCE_DIR) / "config" / "default.yaml");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(*c, Config{});
}

TEST(ConfigFile, UnreadableFilesAreFileReadErrors) {
  TempDir dir;
  const auto latin1 = dir.write("latin1.yaml", "server:\n  bind: \"caf\xe9\"\n");
  const auto overlong = dir.write("overlong.yaml", "a: \xc0\xaf\n");
  const auto surrogate = dir.write("surrogate.yaml", "a: \xed\xa0\x80\n");
  const auto truncated = dir.write("truncated.yaml", "a: \xe2\x82");
  // Latin-1, overlong, surrogate and truncated input all give the same `FileRead` error of kind
  // `InvalidData`, never a parse error.
  for (const auto& p : {latin1, overlong, surrogate, truncated}) {
    SCOPED_TRACE(p.filename().string());
    auto c = Config::load_from_file(p);
    ASSERT_FALSE(c);
    ASSERT_EQ(c.error().kind(), Kind::FileRead);
    EXPECT_EQ(c.error().io()->kind(), IoError::Kind::InvalidData);
    EXPECT_EQ(c.error().display(),
              "Failed to read configuration file: stream did not contain valid UTF-8");
  }

  // A directory and a missing file are both `FileRead` errors, told apart only by the errno their
  // `IoError` carries.
  auto on_dir = Config::load_from_file(dir.path());
  ASSERT_FALSE(on_dir);
  ASSERT_EQ(on_dir.error().kind(), Kind::FileRead);
  EXPECT_EQ(on_dir.error().io()->code(), EISDIR);

  auto missing = Config::load_from_file(dir.path() / "missing.yaml");
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), Kind::FileRead);
  EXPECT_EQ(missing.error().io()->code(), ENOENT);
}

TEST(ConfigFile, ValidUtf8AndByteOrderMarkAreRead) {
  TempDir dir;
  // The leading byte-order mark is skipped, and multi-byte UTF-8 in a value is kept byte for byte.
  const auto p =
      dir.write("c.yaml", "\xef\xbb\xbfllm:\n  model: \"mod\xc3\xa8le \xf0\x9f\xa6\x80\"\n");
  auto c = Config::load_from_file(p);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->llm.model, "mod\xc3\xa8le \xf0\x9f\xa6\x80");
}

class ConfigSearchTest : public ::testing::Test {
protected:
  ConfigSearch search() const {
    // Both search files live inside the temporary directory, so a real user configuration cannot
    // affect the result.
    ConfigSearch s;
    s.default_file = dir_.path() / "config" / "default.yaml";
    s.user_file = dir_.path() / "user" / "ostrel" / "config.yaml";
    return s;
  }
  TempDir dir_;
  ConfigLog log_;
};

TEST_F(ConfigSearchTest, GivenPathWinsWithoutMessage) {
  const auto given = dir_.write("given.yaml", "llm: {model: given}\n");
  dir_.write("config/default.yaml", "llm: {model: default}\n");
  auto c = Config::load(given, search());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->llm.model, "given");
  // An empty log shows that nothing is reported when the given path is used.
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ConfigSearchTest, FallsBackToTheDefaultFile) {
  dir_.write("config/default.yaml", "llm: {model: default}\n");
  dir_.write("user/ostrel/config.yaml", "llm: {model: user}\n");
  // The given path does not exist. The default file is preferred over the user file, and its use
  // is logged with the quoted path.
  auto c = Config::load(dir_.path() / "ostrel.yaml", search());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->llm.model, "default");
  EXPECT_EQ(log_.text(),
            "info Using default configuration from: " + quote_path(search().default_file) + "\n");
}

TEST_F(ConfigSearchTest, FallsBackToTheUserFile) {
  dir_.write("user/ostrel/config.yaml", "llm: {model: user}\n");
  auto c = Config::load(dir_.path() / "ostrel.yaml", search());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->llm.model, "user");
  EXPECT_EQ(log_.text(),
            "info Using user configuration from: " + quote_path(*search().user_file) + "\n");
}

// A search file that exists but fails to parse is the result: the user file after it is not tried.
TEST_F(ConfigSearchTest, FoundFileThatFailsIsTheResult) {
  dir_.write("config/default.yaml", "llm: [\n");
  dir_.write("user/ostrel/config.yaml", "llm: {model: user}\n");
  auto c = Config::load(dir_.path() / "ostrel.yaml", search());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::Parse);
}

// A given path that exists is read even when it is a directory. The failure is returned without
// falling back to the default file and without a log line.
TEST_F(ConfigSearchTest, DirectoryGivenIsReadAndFailsWithoutFallback) {
  dir_.write("config/default.yaml", "llm: {model: default}\n");
  fs::create_directories(dir_.path() / "conf.d");
  auto c = Config::load(dir_.path() / "conf.d", search());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::FileRead);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(ConfigSearchTest, NothingFoundNamesTheGivenPath) {
  ConfigSearch none = search();
  none.user_file.reset();
  auto c = Config::load("my \"odd\"\\name.yaml", none);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::NotFound);
  // The given path appears escaped by `quote_path`. `debug` wraps the message in NotFound("...")
  // and escapes it a second time, which doubles every backslash.
  EXPECT_EQ(c.error().message(),
            "Configuration file not found: \"my \\\"odd\\\"\\\\name.yaml\". "
            "Create one from config/default.yaml");
  EXPECT_EQ(c.error().debug(),
            "NotFound(\"Configuration file not found: \\\"my \\\\\\\"odd\\\\\\\"\\\\\\\\name.yaml"
            "\\\". Create one from config/default.yaml\")");
}

TEST(ConfigSearchEnv, UserDirectory) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<fs::path> expected;
  };
  // An absolute XDG_CONFIG_HOME is used as given; a relative, empty or unset one falls back to
  // HOME/.config. Without a non-empty HOME there is no user directory, even when XDG is set.
  const Case cases[] = {
      {"/xdg", "/home/u", fs::path("/xdg/ostrel")},
      {"relative/xdg", "/home/u", fs::path("/home/u/.config/ostrel")},
      {"", "/home/u", fs::path("/home/u/.config/ostrel")},
      {nullptr, "/home/u", fs::path("/home/u/.config/ostrel")},
      {"/xdg", nullptr, std::nullopt},
      {"/xdg", "", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.xdg ? tc.xdg : "(unset)") + " " + (tc.home ? tc.home : "(unset)"));
    EXPECT_EQ(user_config_dir(tc.xdg, tc.home), tc.expected);
  }
}

using test::ScopedEnv;

// Runs in the working directory `dir` for the life of the object.
class ScopedCwd {
public:
  // This changes the working directory of the whole process, and the destructor restores it.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }

private:
  fs::path old_;
};

TEST(ConfigSearchEnv, LoadUsesTheWorkingDirectoryAndTheEnvironment) {
  TempDir dir;
  const std::string home = (dir.path() / "home").string();
  const std::string xdg = (dir.path() / "xdg").string();
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg.c_str());
  // The working directory is set last, so it is restored first, before the variables are reset and
  // the directory is removed.
  ScopedCwd cwd(dir.path());

  EXPECT_EQ(ConfigSearch::from_environment().user_file, fs::path(xdg) / "ostrel" / "config.yaml");

  // With no search given, `load` builds one from the environment. The default file is then found
  // relative to the working directory, and it wins over the user file once both exist.
  auto none = Config::load("ostrel.yaml");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), Kind::NotFound);

  dir.write("xdg/ostrel/config.yaml", "llm: {model: user}\n");
  auto user = Config::load("ostrel.yaml");
  ASSERT_TRUE(user) << user.error().display();
  EXPECT_EQ(user->llm.model, "user");

  dir.write("config/default.yaml", "llm: {model: default}\n");
  auto fallback = Config::load("ostrel.yaml");
  ASSERT_TRUE(fallback) << fallback.error().display();
  EXPECT_EQ(fallback->llm.model, "default");
}

TEST(QuotePath, EscapesLikeADebugRendering) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"ostrel.yaml", "\"ostrel.yaml\""},
      {"a \"b\"\\c", "\"a \\\"b\\\"\\\\c\""},
      {"line\nbreak\ttab\x01", "\"line\\nbreak\\ttab\\u{1}\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    EXPECT_EQ(quote_path(tc.path), tc.expected);
  }
}

}  // namespace
}  // namespace ostrel
