// Reads YAML text into a Config with libfyaml. libfyaml gives every scalar as
// text; the typing (YAML 1.2 core schema), the width and sign checks and the
// messages with key path and position are ours.
#include <fmt/format.h>
#include <libfyaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "config/config.hpp"
#include "types/utf8.hpp"

namespace ostrel {
namespace {

// Aliases are expanded in place; a few lines of nested aliases can expand to
// billions of nodes, so the expansion is measured first and refused above
// these bounds. A real configuration has a few hundred nodes.
constexpr std::size_t kMaxExpandedNodes = 100'000;
// Depth counts every nesting level and every alias hop that ExpansionMeter::measure passes
// through.
constexpr int kMaxExpandedDepth = 256;

// Lets unique_ptr release the diagnostics object and the parser on every return path of
// parse_yaml.
struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

// A document of a parser: it must be released through the parser that made it.
class Document {
public:
  // doc may be null when the stream holds no further document; the destructor then does nothing.
  Document(fy_parser* parser, fy_document* doc) : parser_(parser), doc_(doc) {}
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() {
    if (doc_ != nullptr) fy_parse_document_destroy(parser_, doc_);
  }
  fy_document* get() const { return doc_; }

private:
  // The parser must outlive this object; in parse_yaml each Document is declared after the
  // parser's unique_ptr, so it is destroyed first.
  fy_parser* parser_;
  fy_document* doc_;
};

// A 1-based position in the text; line 0 means unknown.
struct Mark {
  int line = 0;
  int column = 0;
};

std::string at(Mark m) {
  if (m.line <= 0) return {};
  return fmt::format(" at line {} column {}", m.line, m.column);
}

Mark mark_of(fy_node* node, Mark fallback) {
  if (node == nullptr) return fallback;
  fy_token* token = fy_node_get_scalar_token(node);
  if (token == nullptr) return fallback;
  const fy_mark* m = fy_token_start_mark(token);
  if (m == nullptr) return fallback;
  return {m->line + 1, m->column + 1};
}

// The first error that libfyaml collected, with its position.
std::string first_diag_error(fy_diag* diag, std::string_view fallback) {
  void* iter = nullptr;
  while (fy_diag_error* e = fy_diag_errors_iterate(diag, &iter)) {
    if (e->type < FYET_ERROR || e->msg == nullptr) continue;
    return fmt::format("{}{}", e->msg, at({e->line, e->column}));
  }
  return std::string(fallback);
}

// --- Scalars: YAML 1.2 core schema -------------------------------------------

enum class Kind { Null, Bool, Int, Float, String };

// Empty input gives false, so a bare "0x", "0o", "+" or "-" is not an integer.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Empty plain text counts as null, as for a key followed by nothing.
bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}
bool is_bool_text(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}
// Only the lowercase prefixes 0o and 0x are recognised, and they take no sign: "-0x1" and "0X1"
// are not integers and fall through to the float and string checks.
bool is_int_text(std::string_view s) {
  if (s.starts_with("0o")) return all_of(s.substr(2), is_oct);
  if (s.starts_with("0x")) return all_of(s.substr(2), is_hex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, is_dec);
}
// NaN takes no sign while infinity may: "-.inf" passes, "-.nan" does not.
bool is_special_float(std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s == ".inf" || s == ".Inf" || s == ".INF";
}
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_text(std::string_view s) {
  // Traced: "1." reads one digit, then the dot with an empty fraction, so it is a float; "." alone
  // fails at the first digits call, and "1e" fails because the exponent needs a digit.
  if (is_special_float(s)) return true;
  std::size_t i = 0;
  // Advances i over decimal digits and returns how many it passed, which the callers test for
  // zero.
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && is_dec(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Order matters: the empty string and "~" are null before anything else, and every decimal integer
// also matches the float pattern, so Int must be tested before Float.
Kind plain_kind(std::string_view s) {
  if (is_null_text(s)) return Kind::Null;
  if (is_bool_text(s)) return Kind::Bool;
  if (is_int_text(s)) return Kind::Int;
  if (is_float_text(s)) return Kind::Float;
  return Kind::String;
}

// kind is String for quoted and block scalars whatever their text; plain scalars get the kind
// their text implies.
struct Scalar {
  std::string_view text;
  Kind kind;
};

using Step = Result<void, std::string>;

// A key being read: its dotted path and where its value starts.
struct Field {
  fy_node* value;
  // Dotted key path such as "llm.top-k", with an index for sequence items; empty for the document
  // root.
  std::string path;
  Mark mark;
};

// A null scalar means the node is not a plain readable scalar: it is named by its shape, and
// anything neither mapping nor sequence is reported as an alias.
std::string describe(fy_node* node, const Scalar* scalar) {
  if (scalar == nullptr) {
    if (fy_node_is_mapping(node)) return "a mapping";
    if (fy_node_is_sequence(node)) return "a sequence";
    return "an alias";
  }
  switch (scalar->kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("the boolean {}", scalar->text);
    case Kind::Int:
      return fmt::format("the integer {}", scalar->text);
    case Kind::Float:
      return fmt::format("the float {}", scalar->text);
    case Kind::String:
      return fmt::format("the string {}", debug_quote(std::string(scalar->text)));
  }
  // Reached only with a Kind value outside the five enumerators handled above.
  return {};
}

std::string mismatch(const Field& f, const Scalar* scalar, std::string_view expected) {
  return fmt::format("{}: found {}, expected {}{}", f.path, describe(f.value, scalar), expected,
                     at(f.mark));
}

// The scalar's text and its type. Quoted and block scalars are strings; an
// explicit standard tag decides the type, other tags are refused.
Result<Scalar, std::string> scalar_of(const Field& f, std::string_view expected) {
  // Collections and aliases are refused before any text is read, since only a scalar has text.
  if (!fy_node_is_scalar(f.value) || fy_node_is_alias(f.value)) {
    return Result<Scalar, std::string>(boost::system::in_place_error,
                                       mismatch(f, nullptr, expected));
  }
  std::size_t len = 0;
  const char* data = fy_node_get_scalar(f.value, &len);
  // A missing scalar buffer is treated as empty text, which the plain style then classifies as
  // null.
  Scalar s{std::string_view(data != nullptr ? data : "", data != nullptr ? len : 0), Kind::String};
  // Only plain scalars are typed by their text, so a quoted 42 stays a string.
  const bool plain = fy_node_get_style(f.value) == FYNS_PLAIN;
  if (plain) s.kind = plain_kind(s.text);

  std::size_t tag_len = 0;
  const char* tag_data = fy_node_get_tag(f.value, &tag_len);
  if (tag_data == nullptr) return s;
  const std::string_view tag(tag_data, tag_len);
  constexpr std::string_view kCore = "tag:yaml.org,2002:";
  // Both the non-specific tag "!" and !!str force a string even when the text reads as a number or
  // boolean.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") {
    s.kind = Kind::String;
    return s;
  }
  if (tag.starts_with(kCore)) {
    const std::string_view name = tag.substr(kCore.size());
    // A core tag is checked against the text's own type regardless of quoting, so !!int on quoted
    // 12 gives an integer while !!int on abc is refused; !!float also takes integer text and turns
    // its kind to Float.
    const Kind actual = plain_kind(s.text);
    const bool matches = (name == "null" && actual == Kind::Null) ||
                         (name == "bool" && actual == Kind::Bool) ||
                         (name == "int" && actual == Kind::Int) ||
                         (name == "float" && (actual == Kind::Float || actual == Kind::Int));
    if (matches) {
      s.kind = name == "float" ? Kind::Float : actual;
      return s;
    }
  }
  // Reached by every other tag, including local tags and core tags that do not fit the text.
  return Result<Scalar, std::string>(boost::system::in_place_error,
                                     fmt::format("{}: tag {} does not apply to {}{}", f.path, tag,
                                                 debug_quote(std::string(s.text)), at(f.mark)));
}

// --- Typed values --------------------------------------------------------------

template <class T>
constexpr std::string_view unsigned_name() {
  // Any size other than 1 and 4 is named 64-bit; the readers are used with uint8_t, uint32_t and
  // uint64_t.
  if constexpr (sizeof(T) == 1) return "an unsigned 8-bit integer";
  if constexpr (sizeof(T) == 4) return "an unsigned 32-bit integer";
  return "an unsigned 64-bit integer";
}

template <class T>
Step read_value(const Field& f, T& out) {
  static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool>);
  auto s = scalar_of(f, unsigned_name<T>());
  if (!s) return s.error();
  // Only integer texts pass, so 1.0, true and a quoted 5 are refused even though they could be
  // converted.
  if (s->kind != Kind::Int) return mismatch(f, &*s, unsigned_name<T>());
  std::string_view digits = s->text;
  int base = 10;
  bool negative = false;
  // is_int_text guarantees at least one digit after any prefix or sign, so digits[0] here and the
  // parse below never see empty text.
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (digits[0] == '-' || digits[0] == '+') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t value = 0;
  // Parses into 64 bits first and compares with T's maximum afterwards, so 256 for a uint8_t is
  // reported as out of range instead of wrapping.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec == std::errc::result_out_of_range || value > std::numeric_limits<T>::max()) {
    return fmt::format("{}: {} is out of range for {}{}", f.path, s->text, unsigned_name<T>(),
                       at(f.mark));
  }
  // Anything from_chars cannot consume completely is reported as a type mismatch.
  if (ec != std::errc{} || end != digits.data() + digits.size()) {
    return mismatch(f, &*s, unsigned_name<T>());
  }
  // Runs after the range check, so -300 for a uint8_t is reported as out of range; -0 is accepted
  // as 0.
  if (negative && value != 0) {
    return fmt::format("{}: negative value {} is not allowed for {}{}", f.path, s->text,
                       unsigned_name<T>(), at(f.mark));
  }
  out = static_cast<T>(value);
  return {};
}

Step read_value(const Field& f, float& out) {
  constexpr std::string_view kExpected = "a 32-bit float";
  auto s = scalar_of(f, kExpected);
  if (!s) return s.error();
  // Integer texts are accepted, so 1 becomes 1.0f.
  if (s->kind != Kind::Int && s->kind != Kind::Float) return mismatch(f, &*s, kExpected);
  std::string_view text = s->text;
  // Hex and octal go through the 64-bit unsigned reader, so 0x10 becomes 16.0f; its errors use the
  // 64-bit wording.
  if (text.starts_with("0x") || text.starts_with("0o")) {
    std::uint64_t n = 0;
    auto r = read_value(f, n);
    if (!r) return r;
    out = static_cast<float>(n);
    return {};
  }
  // After dropping the sign the text starts with a dot, so the next character tells NaN (n or N)
  // from infinity; a leading '-' selects negative infinity.
  if (is_special_float(text)) {
    const bool negative = text[0] == '-';
    if (text[0] == '-' || text[0] == '+') text.remove_prefix(1);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    out = text[1] == 'n' || text[1] == 'N' ? std::numeric_limits<float>::quiet_NaN()
                                           : (negative ? -kInf : kInf);
    return {};
  }
  // from_chars refuses a leading '+', so it is dropped here; a '-' is left for from_chars to
  // handle.
  if (text[0] == '+') text.remove_prefix(1);
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Values beyond float range, such as 1e40, are refused rather than turned into infinity.
  if (ec == std::errc::result_out_of_range) {
    return fmt::format("{}: {} is out of range for {}{}", f.path, s->text, kExpected, at(f.mark));
  }
  if (ec != std::errc{} || end != text.data() + text.size()) return mismatch(f, &*s, kExpected);
  out = value;
  return {};
}

Step read_value(const Field& f, bool& out) {
  constexpr std::string_view kExpected = "a boolean (true or false)";
  auto s = scalar_of(f, kExpected);
  if (!s) return s.error();
  if (s->kind != Kind::Bool) return mismatch(f, &*s, kExpected);
  // Kind Bool admits only the six spellings, so the first letter decides: t or T means true.
  out = s->text[0] == 't' || s->text[0] == 'T';
  return {};
}

// Any scalar but null is taken as its text.
Step read_value(const Field& f, std::string& out) {
  // Numbers, booleans and special floats are taken with their literal text, so 0x10 stays "0x10";
  // an empty plain value or ~ is refused as null.
  auto s = scalar_of(f, "a string");
  if (!s) return s.error();
  if (s->kind == Kind::Null) return mismatch(f, &*s, "a string");
  out.assign(s->text);
  return {};
}

// A YAML null counts as absent.
Step read_value(const Field& f, std::optional<std::string>& out) {
  // A plain null or a !!null tag clears the value; a quoted null is a string. Non-scalars skip
  // this test and get the string reader's mismatch.
  if (fy_node_is_scalar(f.value) && !fy_node_is_alias(f.value)) {
    auto s = scalar_of(f, "a string");
    if (!s) return s.error();
    if (s->kind == Kind::Null) {
      out.reset();
      return {};
    }
  }
  std::string text;
  auto r = read_value(f, text);
  if (!r) return r;
  out = std::move(text);
  return {};
}

Step read_value(const Field& f, std::vector<std::string>& out) {
  if (!fy_node_is_sequence(f.value)) {
    const bool scalar = fy_node_is_scalar(f.value) && !fy_node_is_alias(f.value);
    // scalar_of runs here only to name the found value in the message; a scalar with an unusable
    // tag reports the tag error instead.
    auto s = scalar ? scalar_of(f, "") : Result<Scalar, std::string>(Scalar{});
    if (!s) return s.error();
    return mismatch(f, scalar ? &*s : nullptr, "a sequence of strings");
  }
  // Items are gathered locally and moved into out only when every item reads, so a bad item leaves
  // out unchanged; a single string is not promoted to a one-item list.
  std::vector<std::string> items;
  void* iter = nullptr;
  while (fy_node* item = fy_node_sequence_iterate(f.value, &iter)) {
    // items.size() is the index because each earlier item was pushed, giving paths like "x[2]"; an
    // item without a mark takes the sequence's position.
    const Field element{item, fmt::format("{}[{}]", f.path, items.size()), mark_of(item, f.mark)};
    std::string text;
    auto r = read_value(element, text);
    if (!r) return r;
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return {};
}

// --- Sections --------------------------------------------------------------------

template <class S>
using Member =
    std::variant<std::string S::*, std::optional<std::string> S::*, bool S::*, std::uint8_t S::*,
                 std::uint32_t S::*, std::uint64_t S::*, float S::*, std::vector<std::string> S::*>;

// read_section visits member to pick the read_value overload for the field's declared type, so a
// new key whose type is one of Member's alternatives needs only a table entry.
template <class S>
struct Key {
  std::string_view name;
  Member<S> member;
};

// Key names are matched exactly and case-sensitively against the section's own table; names absent
// from it are ignored, and names like enabled may repeat across tables without clashing.
const Key<ServerConfig> kServerKeys[] = {
    {"bind", &ServerConfig::bind},
    {"upstream-url", &ServerConfig::upstream_url},
    {"upstream-timeout-secs", &ServerConfig::upstream_timeout_secs},
    {"sanitize-tools", &ServerConfig::sanitize_tools},
};
const Key<LlmConfig> kLlmKeys[] = {
    {"endpoint", &LlmConfig::endpoint},
    {"model", &LlmConfig::model},
    {"max-context", &LlmConfig::max_context},
    {"temperature", &LlmConfig::temperature},
    {"top-p", &LlmConfig::top_p},
    {"top-k", &LlmConfig::top_k},
    {"repeat-penalty", &LlmConfig::repeat_penalty},
    {"timeout-secs", &LlmConfig::timeout_secs},
};
const Key<RoutingConfig> kRoutingKeys[] = {
    {"local-only-intents", &RoutingConfig::local_only_intents},
    {"remote-only-intents", &RoutingConfig::remote_only_intents},
    {"fast-local-intents", &RoutingConfig::fast_local_intents},
    {"confidence-threshold", &RoutingConfig::confidence_threshold},
    {"uncertain-fallback-to-remote", &RoutingConfig::uncertain_fallback_to_remote},
};
const Key<TextCompressionConfig> kTextCompressionKeys[] = {
    {"max-files-in-listing", &TextCompressionConfig::max_files_in_listing},
    {"max-lines-per-file", &TextCompressionConfig::max_lines_per_file},
    {"max-diff-hunks", &TextCompressionConfig::max_diff_hunks},
    {"include-file-sizes", &TextCompressionConfig::include_file_sizes},
    {"include-timestamps", &TextCompressionConfig::include_timestamps},
};
const Key<ImagePipelineConfig> kImagePipelineKeys[] = {
    {"enabled", &ImagePipelineConfig::enabled},
    {"max-dimension", &ImagePipelineConfig::max_dimension},
    {"jpeg-quality", &ImagePipelineConfig::jpeg_quality},
    {"strip-metadata", &ImagePipelineConfig::strip_metadata},
    {"ocr-engine", &ImagePipelineConfig::ocr_engine},
    {"ocr-fallback-threshold", &ImagePipelineConfig::ocr_fallback_threshold},
    {"vision-caption-max-tokens", &ImagePipelineConfig::vision_caption_max_tokens},
    {"drop-decorative", &ImagePipelineConfig::drop_decorative},
    {"allowed-extensions", &ImagePipelineConfig::allowed_extensions},
    {"ignored-directories", &ImagePipelineConfig::ignored_directories},
};
const Key<ToolExecutionConfig> kToolExecutionKeys[] = {
    {"enabled", &ToolExecutionConfig::enabled},
    {"allowed-commands", &ToolExecutionConfig::allowed_commands},
    {"command-timeout-sec", &ToolExecutionConfig::command_timeout_sec},
    {"max-output-bytes", &ToolExecutionConfig::max_output_bytes},
    {"require-confirmation-for", &ToolExecutionConfig::require_confirmation_for},
};
const Key<CacheConfig> kCacheKeys[] = {
    {"enabled", &CacheConfig::enabled},
    {"ttl-minutes", &CacheConfig::ttl_minutes},
    {"similarity-threshold", &CacheConfig::similarity_threshold},
    {"image-hash-cache", &CacheConfig::image_hash_cache},
    {"cache-dir", &CacheConfig::cache_dir},
};
const Key<LoggingConfig> kLoggingKeys[] = {
    {"level", &LoggingConfig::level},
    {"format", &LoggingConfig::format},
    {"file", &LoggingConfig::file},
    {"include-request-id", &LoggingConfig::include_request_id},
};

// The text of a scalar key; mapping keys that are collections match nothing.
std::optional<std::string_view> key_text(fy_node* key) {
  // Non-scalar and alias keys give nullopt so callers skip them; a null buffer gives an empty
  // name, which matches no table entry or section.
  if (key == nullptr || !fy_node_is_scalar(key) || fy_node_is_alias(key)) return std::nullopt;
  std::size_t len = 0;
  const char* data = fy_node_get_scalar(key, &len);
  if (data == nullptr) return std::string_view{};
  return std::string_view(data, len);
}

// Stricter than plain_kind: only an untagged plain scalar with null text counts, so a quoted empty
// string or a tagged null is not null here and is then refused as not a mapping. A missing node
// counts as null.
bool is_null_node(fy_node* node) {
  if (node == nullptr) return true;
  if (!fy_node_is_scalar(node) || fy_node_is_alias(node)) return false;
  std::size_t tag_len = 0;
  if (fy_node_get_style(node) != FYNS_PLAIN || fy_node_get_tag(node, &tag_len) != nullptr) {
    return false;
  }
  std::size_t len = 0;
  const char* data = fy_node_get_scalar(node, &len);
  return is_null_text(data != nullptr ? std::string_view(data, len) : std::string_view{});
}

// Reads the known keys of one section; unknown keys are skipped. A null
// section (a section key with nothing under it) keeps the defaults.
template <class S, std::size_t N>
Step read_section(const Field& section, const Key<S> (&keys)[N], S& out) {
  // Returns before touching out, so the defaults of S stay in place.
  if (is_null_node(section.value)) return {};
  if (!fy_node_is_mapping(section.value)) {
    const bool scalar = fy_node_is_scalar(section.value) && !fy_node_is_alias(section.value);
    auto s = scalar ? scalar_of(section, "") : Result<Scalar, std::string>(Scalar{});
    if (!s) return s.error();
    return mismatch(section, scalar ? &*s : nullptr, "a mapping");
  }
  void* iter = nullptr;
  // A failing key aborts the whole section, but keys already read remain written into out.
  while (fy_node_pair* pair = fy_node_mapping_iterate(section.value, &iter)) {
    fy_node* key = fy_node_pair_key(pair);
    const auto name = key_text(key);
    if (!name) continue;
    for (const Key<S>& k : keys) {
      if (k.name != *name) continue;
      fy_node* value = fy_node_pair_value(pair);
      // The mark falls back from the value's token to the key's, then to the section's position.
      const Field field{value, fmt::format("{}.{}", section.path, k.name),
                        mark_of(value, mark_of(key, section.mark))};
      // The lambda is instantiated for each pointer type, and out.*member selects the field, so
      // overload resolution picks the reader.
      auto r = std::visit([&](auto member) { return read_value(field, out.*member); }, k.member);
      if (!r) return r;
      break;
    }
  }
  return {};
}

Step read_root(fy_node* root, Config& config) {
  if (is_null_node(root)) return {};  // an empty document: all defaults
  if (!fy_node_is_mapping(root)) {
    // mismatch would print the empty path followed by ": ", so the root message is built here
    // without a path.
    const Field whole{root, "", mark_of(root, {})};
    const bool scalar = fy_node_is_scalar(root) && !fy_node_is_alias(root);
    auto s = scalar ? scalar_of(whole, "") : Result<Scalar, std::string>(Scalar{});
    if (!s) return s.error();
    return fmt::format("found {}, expected a mapping of sections{}",
                       describe(root, scalar ? &*s : nullptr), at(whole.mark));
  }
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(root, &iter)) {
    fy_node* key = fy_node_pair_key(pair);
    const auto name = key_text(key);
    if (!name) continue;
    fy_node* value = fy_node_pair_value(pair);
    // The section's path is the key's text, later extended to "server.bind" and the like.
    const Field section{value, std::string(*name), mark_of(value, mark_of(key, {}))};
    Step r;
    // Each section name maps to its own key table and Config member; any other top-level name
    // leaves config untouched.
    if (*name == "server") {
      r = read_section(section, kServerKeys, config.server);
    } else if (*name == "llm") {
      r = read_section(section, kLlmKeys, config.llm);
    } else if (*name == "routing") {
      r = read_section(section, kRoutingKeys, config.routing);
    } else if (*name == "text-compression") {
      r = read_section(section, kTextCompressionKeys, config.text_compression);
    } else if (*name == "image-pipeline") {
      r = read_section(section, kImagePipelineKeys, config.image_pipeline);
    } else if (*name == "tool-execution") {
      r = read_section(section, kToolExecutionKeys, config.tool_execution);
    } else if (*name == "cache") {
      r = read_section(section, kCacheKeys, config.cache);
    } else if (*name == "logging") {
      r = read_section(section, kLoggingKeys, config.logging);
    }
    if (!r) return r;
  }
  return {};
}

// --- Alias expansion bound ----------------------------------------------------------

class ExpansionMeter {
public:
  // The number of nodes `node` stands for once its aliases are expanded,
  // saturated at kMaxExpandedNodes + 1; also past the depth bound.
  std::size_t measure(fy_node* node, int depth) {
    // A missing node counts as one node.
    if (node == nullptr) return 1;
    // Saturating at the depth bound also bounds the recursion of measure itself.
    if (depth > kMaxExpandedDepth) return kTooMany;
    // An alias contributes its target's full count each time it is reached, which is what measures
    // expansion: a sequence of ten aliases to a node counting 100 totals 1 + 10 × 100 = 1001.
    if (fy_node_is_alias(node)) {
      saw_alias_ = true;
      fy_node* target = fy_node_resolve_alias(node);
      if (target == nullptr) return 1;  // resolution reports the bad alias
      return measure(target, depth + 1);
    }
    // Repeat visits cost one lookup, so measuring stays cheap even when the expansion it reports
    // is huge.
    if (auto it = memo_.find(node); it != memo_.end()) return it->second;
    // active_ holds the nodes on the current recursion path, so a node reached through its own
    // alias counts as one instead of recursing forever.
    if (!active_.insert(node).second) return 1;  // a cycle: resolution reports it
    std::size_t total = 1;
    if (fy_node_is_sequence(node)) {
      void* iter = nullptr;
      while (fy_node* item = fy_node_sequence_iterate(node, &iter)) {
        total = add(total, measure(item, depth + 1));
        // Once saturated, the remaining children cannot change the result.
        if (total == kTooMany) break;
      }
    } else if (fy_node_is_mapping(node)) {
      void* iter = nullptr;
      while (fy_node_pair* pair = fy_node_mapping_iterate(node, &iter)) {
        total = add(total, measure(fy_node_pair_key(pair), depth + 1));
        total = add(total, measure(fy_node_pair_value(pair), depth + 1));
        if (total == kTooMany) break;
      }
    }
    // The count is memoised only once complete, saturated totals included, and reused later at any
    // depth.
    active_.erase(node);
    memo_.emplace(node, total);
    return total;
  }

  bool saw_alias() const { return saw_alias_; }

  // add never returns more than this, so sums cannot overflow size_t.
  static constexpr std::size_t kTooMany = kMaxExpandedNodes + 1;

private:
  // For example 60000 + 50000 exceeds 100000 and gives kTooMany.
  static std::size_t add(std::size_t a, std::size_t b) {
    return a + b > kMaxExpandedNodes ? kTooMany : a + b;
  }

  std::unordered_map<fy_node*, std::size_t> memo_;
  std::unordered_set<fy_node*> active_;
  bool saw_alias_ = false;
};

}  // namespace

Result<Config, ConfigError> Config::parse_yaml(std::string_view text) {
  // Wraps a message as a ConfigError::parse result.
  auto parse_error = [](std::string message) {
    return Result<Config, ConfigError>(ConfigError::parse(std::move(message)));
  };

  // libfyaml can loop forever on some malformed UTF-8 (a "%" directive
  // followed by a stray lead byte): only well-formed text reaches it.
  if (!is_utf8(text)) return parse_error("the text is not valid UTF-8");

  fy_diag_cfg diag_cfg;
  fy_diag_cfg_default(&diag_cfg);
  diag_cfg.fp = nullptr;  // collect only, print nothing
  diag_cfg.colorize = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&diag_cfg));
  if (!diag) return parse_error("cannot create the YAML reader");
  // Errors are collected rather than printed so first_diag_error can fetch the first one with its
  // position.
  fy_diag_set_collect_errors(diag.get(), true);

  fy_parse_cfg parse_cfg{};
  parse_cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_COLLECT_DIAG);
  parse_cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&parse_cfg));
  if (!parser || fy_parser_set_string(parser.get(), text.data(), text.size()) != 0) {
    return parse_error("cannot create the YAML reader");
  }

  // Diagnostics are checked before the null test, so a syntax error is reported instead of being
  // mistaken for an empty stream.
  Document doc(parser.get(), fy_parse_load_document(parser.get()));
  if (fy_diag_got_error(diag.get()))
    return parse_error(first_diag_error(diag.get(), "invalid YAML"));
  Config config;
  if (doc.get() == nullptr) return config;  // no document at all (empty, or only comments)

  {
    // A second load detects any further document; the block destroys it before doc, while the
    // parser is still alive.
    Document next(parser.get(), fy_parse_load_document(parser.get()));
    if (fy_diag_got_error(diag.get())) {
      return parse_error(first_diag_error(diag.get(), "invalid YAML"));
    }
    if (next.get() != nullptr) return parse_error("the file holds more than one YAML document");
  }

  ExpansionMeter meter;
  // Measuring must precede fy_document_resolve, which performs the very expansion being bounded.
  const std::size_t size = meter.measure(fy_document_root(doc.get()), 0);
  // A document without aliases passes whatever its size or depth; depth saturation also yields
  // kTooMany, so the message names both bounds.
  if (meter.saw_alias() && size == ExpansionMeter::kTooMany) {
    return parse_error(fmt::format("aliases expand to more than {} nodes or {} levels",
                                   kMaxExpandedNodes, kMaxExpandedDepth));
  }
  // Expands aliases and merge keys ("<<"); a key written in the mapping wins
  // over a merged one.
  if (fy_document_resolve(doc.get()) != 0 || fy_diag_got_error(diag.get())) {
    return parse_error(first_diag_error(diag.get(), "cannot expand aliases"));
  }

  // Reads the resolved tree, so merged keys already appear as ordinary keys.
  auto r = read_root(fy_document_root(doc.get()), config);
  if (!r) return parse_error(r.error());
  return config;
}

}  // namespace ostrel
