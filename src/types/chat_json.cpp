/*
 * Parses chat-completion request and response bodies into records and writes requests back as
 * JSON. Parsing copies the body into a per-thread padded buffer, builds a simdjson DOM over it,
 * then a Reader walks the DOM record by record, keeping a path of key names and array indexes so
 * the first failure becomes a ParseError with a message and a dotted path. Unknown keys are
 * skipped, a repeated known key is refused, and required keys are checked once each object has
 * been read. Writing uses json::Writer in member order, with tool parameters emitted as the
 * compact text append_dom produced.
 */
#include "types/chat_json.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "types/json_writer.hpp"

namespace ostrel {

// With a path the result reads like "messages[0]: missing field `role`"; a syntax error has no
// path and gives the message alone.
std::string ParseError::detail() const {
  if (path.empty()) return message;
  std::string out;
  out.reserve(path.size() + 2 + message.size());
  out.append(path).append(": ").append(message);
  return out;
}

std::string ParseError::rejection_text() const {
  // The prefix tells a body that is not JSON apart from JSON that does not fit the record.
  return (is_syntax() ? "Failed to parse the request body as JSON: "
                      : "Failed to deserialize the JSON body into the target type: ") +
         detail();
}

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// ---------------------------------------------------------------------------
// Parsing into the DOM

// One parser and one padded input buffer per thread, reused from body to body,
// so a request costs no allocation once the thread has seen one of its size.
struct ThreadParser {
  // Reused by every parse on the thread, so elements from one parse point into storage the next
  // parse overwrites.
  simdjson::dom::parser parser;
  // Only ever grows; capacity is its current size in bytes.
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
};

// Common simdjson codes get short fixed texts; any other code falls back to the library's own
// message.
std::string_view syntax_message(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return "the body is empty";
    case simdjson::UTF8_ERROR:
      return "invalid UTF-8";
    case simdjson::STRING_ERROR:
      return "invalid string: bad escape or unpaired surrogate";
    case simdjson::UNESCAPED_CHARS:
      return "control character in a string";
    case simdjson::UNCLOSED_STRING:
      return "unclosed string";
    case simdjson::NUMBER_ERROR:
      return "invalid number or number out of range";
    case simdjson::DEPTH_ERROR:
      return "nesting too deep";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "invalid literal";
    case simdjson::TAPE_ERROR:
      return "syntax error or trailing content";
    case simdjson::CAPACITY:
      return "document too large";
    case simdjson::MEMALLOC:
      return "out of memory";
    default:
      return simdjson::error_message(code);
  }
}

// Parses `body` into the thread's DOM; the root stays valid until the thread's
// next parse.
simdjson::error_code parse_dom(std::string_view body, element& root) {
  static thread_local ThreadParser tp;
  // Room for the body plus the zeroed padding simdjson reads past the end.
  const std::size_t need = body.size() + simdjson::SIMDJSON_PADDING;
  if (tp.capacity < need) {
    // The old buffer is dropped without copying, since its contents are fully rewritten below.
    tp.buffer.reset(new char[need]);
    tp.capacity = need;
  }
  // An empty body may have a null data pointer, so the copy is skipped for it.
  if (!body.empty()) std::memcpy(tp.buffer.get(), body.data(), body.size());
  // The padding is zeroed on every call, not only when the buffer is new.
  std::memset(tp.buffer.get() + body.size(), 0, simdjson::SIMDJSON_PADDING);
  // false tells simdjson not to copy the input again, because this buffer already carries its
  // padding.
  return tp.parser.parse(tp.buffer.get(), body.size(), false).get(root);
}

// ---------------------------------------------------------------------------
// Compact text of a DOM value (tool "parameters")
//
// The value is re-serialised from the DOM rather than sliced from the input:
// key order and repeated keys are kept, whitespace is dropped, strings are
// re-escaped the way our writer escapes (so "\u00e9" comes back as raw UTF-8
// and "\/" as "/"), integers keep their digits, and other numbers become the
// shortest text of their double ("1.0" stays "1.0", "1e2" becomes "100.0",
// "2.50" becomes "2.5"). Compact input as JavaScript clients write it comes
// back byte for byte, and the form is stable: writing what was read from our
// own output gives the same bytes again.

void append_integer(std::string& out, auto v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes hold any 64-bit integer
  // Only the digits written are appended; the buffer has no terminator.
  out.append(buf, end);
}

// Recurses once per level of nesting in the DOM, writing objects and arrays with commas and no
// whitespace.
void append_dom(std::string& out, element e) {
  switch (e.type()) {
    case element_type::OBJECT: {
      out.push_back('{');
      bool first = true;
      // value_unsafe is used because the switch has already checked the type.
      const simdjson::dom::object object = e.get_object().value_unsafe();
      for (auto field : object) {
        if (!first) out.push_back(',');
        first = false;
        // Keys are escaped by the same writer routine as string values.
        json::append_string(out, field.key);
        out.push_back(':');
        append_dom(out, field.value);
      }
      out.push_back('}');
      break;
    }
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      const simdjson::dom::array array = e.get_array().value_unsafe();
      for (element item : array) {
        if (!first) out.push_back(',');
        first = false;
        append_dom(out, item);
      }
      out.push_back(']');
      break;
    }
    case element_type::STRING:
      json::append_string(out, e.get_string().value_unsafe());
      break;
    case element_type::INT64:
      append_integer(out, e.get_int64().value_unsafe());
      break;
    case element_type::UINT64:
      append_integer(out, e.get_uint64().value_unsafe());
      break;
    case element_type::DOUBLE:
      json::append_double(out, e.get_double().value_unsafe());
      break;
    case element_type::BOOL:
      out.append(e.get_bool().value_unsafe() ? "true" : "false");
      break;
    case element_type::NULL_VALUE:
      out.append("null");
      break;
  }
}

// ---------------------------------------------------------------------------
// Record reader

// Texts quoted in messages are cut so that a huge value cannot make a huge error.
constexpr std::size_t kQuoteLimit = 128;

std::string_view clip(std::string_view s, bool& clipped) {
  // Only strings longer than 128 bytes are cut.
  clipped = s.size() > kQuoteLimit;
  if (!clipped) return s;
  std::size_t n = kQuoteLimit;
  // Back up to the start of a UTF-8 sequence.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string quote_variant(std::string_view s) {
  bool clipped = false;
  std::string out(clip(s, clipped));
  // The three dots mark that the quoted text was cut.
  if (clipped) out.append("...");
  return out;
}

std::string format_double(double d) {
  std::string out;
  json::append_double(out, d);
  return out;
}

// The value as the "invalid type: {}" part of a message.
std::string describe(element e) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      return "null";
    case element_type::BOOL:
      return e.get_bool().value_unsafe() ? "boolean `true`" : "boolean `false`";
    case element_type::INT64:
      return fmt::format("integer `{}`", e.get_int64().value_unsafe());
    case element_type::UINT64:
      return fmt::format("integer `{}`", e.get_uint64().value_unsafe());
    case element_type::DOUBLE:
      return fmt::format("floating point `{}`", format_double(e.get_double().value_unsafe()));
    case element_type::STRING: {
      bool clipped = false;
      std::string out = "string ";
      json::append_string(out, clip(e.get_string().value_unsafe(), clipped));
      // Inserts the dots before the closing quote, so a long string shows as string "<first
      // bytes>..." rather than after it.
      if (clipped) out.insert(out.size() - 1, "...");
      return out;
    }
    case element_type::ARRAY:
      return "sequence";
    case element_type::OBJECT:
      return "map";
  }
  // Reached only for a type outside the listed cases.
  return "value";
}

// Used for one parse: the first failing read fills error_ through fail, every caller returns false
// at once, and the caller moves the error out.
class Reader {
public:
  ParseError take_error() { return std::move(error_); }

  bool read(element e, ChatCompletionRequest& r);
  bool read(element e, ChatCompletionResponse& r);

private:
  // The path of the value being read, for error messages. Only our own key
  // names (string literals) are recorded, never text of the input.
  struct Segment {
    // The key is empty for an array position, which index then holds.
    std::string_view key;  // empty: an array position
    std::size_t index = 0;
  };
  // Only the first 16 segments are stored; depth_ still counts deeper levels so scopes stay
  // balanced.
  static constexpr std::size_t kMaxDepth = 16;  // records nest at most 8 deep

  class Scope {
  public:
    // Each Scope pushes one segment and pops it in its destructor, so every return path, failures
    // included, leaves the path as it was.
    Scope(Reader& r, std::string_view key) : r_(r) { r_.push({key, 0}); }
    Scope(Reader& r, std::size_t index) : r_(r) { r_.push({{}, index}); }
    ~Scope() { --r_.depth_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    Reader& r_;
  };

  void push(Segment s) {
    // Deeper levels are counted but not stored, and rendering shows only the stored ones.
    if (depth_ < kMaxDepth) path_[depth_] = s;
    ++depth_;
  }

  std::string render_path() const {
    std::string out;
    const std::size_t n = depth_ < kMaxDepth ? depth_ : kMaxDepth;
    for (std::size_t i = 0; i < n; ++i) {
      // Example: segments messages, [0], content render as "messages[0].content"; an index never
      // takes a dot, and a key takes one unless it is first.
      if (path_[i].key.empty()) {
        out.push_back('[');
        append_integer(out, path_[i].index);
        out.push_back(']');
      } else {
        if (!out.empty()) out.push_back('.');
        out.append(path_[i].key);
      }
    }
    return out;
  }

  // The path is rendered here, before any Scope unwinds, so it names the value being read when the
  // failure happened.
  bool fail(std::string message) {
    error_.kind = ParseError::Kind::Data;
    error_.path = render_path();
    error_.message = std::move(message);
    return false;
  }
  bool invalid_type(element e, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", describe(e), expected));
  }
  bool missing(std::string_view key) { return fail(fmt::format("missing field `{}`", key)); }

  // Runs `read` for a known key, under that key's path; a second appearance
  // of the key is refused.
  template <class F>
  bool once(std::string_view key, bool& seen, F&& read) {
    // Checked before the Scope is pushed, so the path names the enclosing object, e.g.
    // "messages[0]: duplicate field `role`".
    if (seen) return fail(fmt::format("duplicate field `{}`", key));
    seen = true;
    Scope s(*this, key);
    return read();
  }

  // An optional value: null means absent.
  template <class T, class F>
  bool optional(element e, std::optional<T>& out, F&& read) {
    // A JSON null resets the field, so "name": null reads the same as an absent name.
    if (e.is_null()) {
      out.reset();
      return true;
    }
    // The value is read in place; on failure the partly filled value stays, but the whole parse
    // fails anyway.
    return read(out.emplace());
  }

  // Calls on_field(key, value) for each member of an object.
  template <class F>
  bool fields(element e, std::string_view expected, F&& on_field) {
    simdjson::dom::object object;
    // A non-object yields "invalid type: ..., expected struct X" with X from the caller.
    if (e.get(object) != simdjson::SUCCESS) return invalid_type(e, expected);
    for (auto field : object) {
      // Stops at the first field that fails; the remaining fields are not looked at.
      if (!on_field(field.key, field.value)) return false;
    }
    return true;
  }

  // Reads each item of an array with read(item, T&).
  template <class T, class F>
  bool list(element e, std::vector<T>& out, F&& read) {
    simdjson::dom::array array;
    if (e.get(array) != simdjson::SUCCESS) return invalid_type(e, "a sequence");
    // Cleared first, so the list holds only this array's items.
    out.clear();
    out.reserve(array.size());
    std::size_t i = 0;
    for (element item : array) {
      // The item's index goes on the path, e.g. "messages[2]".
      Scope s(*this, i++);
      // Each item is default-constructed in the vector, then read in place.
      if (!read(item, out.emplace_back())) return false;
    }
    return true;
  }

  bool read(element e, std::string& out) {
    std::string_view s;
    if (e.get(s) != simdjson::SUCCESS) return invalid_type(e, "a string");
    // Copied out because the DOM's strings live in the thread's parser and are overwritten by the
    // next parse.
    out.assign(s.data(), s.size());
    return true;
  }

  bool read(element e, bool& out) {
    // Only true and false are accepted; 0, 1 or "true" are refused as invalid types.
    if (e.get(out) != simdjson::SUCCESS) return invalid_type(e, "a boolean");
    return true;
  }

  bool read(element e, float& out) {
    double d = 0;
    // Integers are accepted and widened, so a temperature of 1 becomes 1.0f.
    switch (e.type()) {
      case element_type::INT64:
        d = static_cast<double>(e.get_int64().value_unsafe());
        break;
      case element_type::UINT64:
        d = static_cast<double>(e.get_uint64().value_unsafe());
        break;
      case element_type::DOUBLE:
        d = e.get_double().value_unsafe();
        break;
      default:
        return invalid_type(e, "f32");
    }
    // Beyond the float range the value would become infinite and be written
    // as null: refuse it rather than send something else than was asked for.
    if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
      return fail(fmt::format("invalid value: {}, expected f32", describe(e)));
    }
    out = static_cast<float>(d);
    return true;
  }

  template <class U>
  bool read_unsigned(element e, U& out, std::string_view name) {
    constexpr auto max = std::numeric_limits<U>::max();
    switch (e.type()) {
      case element_type::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
        // Negative values and values above U's maximum fall through to "invalid value", e.g.
        // max_tokens -1 or 5000000000 for a u32.
        if (v < 0 || static_cast<std::uint64_t>(v) > max) break;
        out = static_cast<U>(v);
        return true;
      }
      case element_type::UINT64: {
        const std::uint64_t v = e.get_uint64().value_unsafe();
        if (v > max) break;
        out = static_cast<U>(v);
        return true;
      }
      default:
        // A non-integer such as 12.0 is a double in the DOM and is refused as an invalid type, not
        // converted.
        return invalid_type(e, name);
    }
    return fail(fmt::format("invalid value: {}, expected {}", describe(e), name));
  }
  bool read(element e, std::uint32_t& out) { return read_unsigned(e, out, "u32"); }
  bool read(element e, std::uint64_t& out) { return read_unsigned(e, out, "u64"); }

  bool read(element e, MessageRole& out) {
    std::string_view s;
    // Names must match exactly in lowercase; "User" is an unknown variant.
    if (e.get(s) != simdjson::SUCCESS) return invalid_type(e, "enum MessageRole");
    if (s == "system") {
      out = MessageRole::System;
    } else if (s == "user") {
      out = MessageRole::User;
    } else if (s == "assistant") {
      out = MessageRole::Assistant;
    } else if (s == "tool") {
      out = MessageRole::Tool;
    } else {
      return fail(
          fmt::format("unknown variant `{}`, expected one of `system`, `user`, `assistant`, `tool`",
                      quote_variant(s)));
    }
    return true;
  }

  bool read(element e, ImageUrl& out) {
    bool url = false, detail = false;
    const bool ok = fields(e, "struct ImageUrl", [&](std::string_view k, element v) {
      // Unknown keys are ignored; only url is required.
      if (k == "url") return once("url", url, [&] { return read(v, out.url); });
      if (k == "detail") {
        return once("detail", detail, [&] {
          return optional(v, out.detail, [&](std::string& s) { return read(v, s); });
        });
      }
      return true;
    });
    if (!ok) return false;
    if (!url) return missing("url");
    return true;
  }

  // An object tagged by its "type" key. Keys of the other variant are not
  // looked at, as for any unknown key.
  bool read(element e, ContentPart& out) {
    // Keys are counted, not read at once, because the tag decides which other key matters; only
    // the first occurrence of each is kept.
    std::size_t types = 0, texts = 0, images = 0;
    element type, text, image;
    const bool ok =
        fields(e, "internally tagged enum ContentPart", [&](std::string_view k, element v) {
          if (k == "type") {
            if (types++ == 0) type = v;
          } else if (k == "text") {
            if (texts++ == 0) text = v;
          } else if (k == "image_url") {
            if (images++ == 0) image = v;
          }
          return true;
        });
    if (!ok) return false;
    if (types == 0) return missing("type");
    // Duplicates are refused only for the key the tag selects; a repeated key of the other variant
    // passes.
    if (types > 1) return fail("duplicate field `type`");
    std::string_view tag;
    if (type.get(tag) != simdjson::SUCCESS) {
      Scope s(*this, "type");
      // The path points at "type" so the message names the tag, not the part.
      return invalid_type(type, "variant identifier");
    }
    if (tag == "text") {
      if (texts == 0) return missing("text");
      if (texts > 1) return fail("duplicate field `text`");
      TextPart part;
      // Only the chosen key is read, so an "image_url" in a text part is ignored.
      Scope s(*this, "text");
      if (!read(text, part.text)) return false;
      out.value = std::move(part);
      return true;
    }
    if (tag == "image_url") {
      if (images == 0) return missing("image_url");
      if (images > 1) return fail("duplicate field `image_url`");
      ImagePart part;
      Scope s(*this, "image_url");
      if (!read(image, part.image_url)) return false;
      out.value = std::move(part);
      return true;
    }
    // An unknown tag is reported under the "type" path, with the tag quoted and clipped.
    Scope s(*this, "type");
    return fail(
        fmt::format("unknown variant `{}`, expected `text` or `image_url`", quote_variant(tag)));
  }

  // Untagged: a string, else an array of parts. Why the array form failed is
  // not reported, only that neither form fits.
  bool read(element e, MessageContent& out) {
    std::string_view s;
    // The string form is tried first; any JSON string is accepted as plain text.
    if (e.get(s) == simdjson::SUCCESS) {
      out.value.emplace<std::string>(s);
      return true;
    }
    if (e.type() == element_type::ARRAY) {
      std::vector<ContentPart> parts;
      // A failure inside a part is overwritten by the generic message below, whose path is the
      // content's own.
      if (list(e, parts, [&](element item, ContentPart& p) { return read(item, p); })) {
        out.value = std::move(parts);
        return true;
      }
    }
    // Also reached for null, numbers and objects, so "content": null is refused.
    return fail("data did not match any variant of untagged enum MessageContent");
  }

  bool read(element e, ToolCallFunction& out) {
    bool name = false, arguments = false;
    const bool ok = fields(e, "struct ToolCallFunction", [&](std::string_view k, element v) {
      if (k == "name") return once("name", name, [&] { return read(v, out.name); });
      if (k == "arguments")
        return once("arguments", arguments, [&] { return read(v, out.arguments); });
      return true;
    });
    if (!ok) return false;
    if (!name) return missing("name");
    // arguments must be a JSON string; an object is refused as an invalid type.
    if (!arguments) return missing("arguments");
    return true;
  }

  bool read(element e, ToolCall& out) {
    bool id = false, type = false, function = false;
    const bool ok = fields(e, "struct ToolCall", [&](std::string_view k, element v) {
      if (k == "id") return once("id", id, [&] { return read(v, out.id); });
      if (k == "type") return once("type", type, [&] { return read(v, out.type); });
      if (k == "function") return once("function", function, [&] { return read(v, out.function); });
      return true;
    });
    if (!ok) return false;
    if (!id) return missing("id");
    if (!type) return missing("type");
    if (!function) return missing("function");
    return true;
  }

  bool read(element e, ChatMessage& out) {
    bool role = false, content = false, name = false, tool_call_id = false, tool_calls = false;
    const bool ok = fields(e, "struct ChatMessage", [&](std::string_view k, element v) {
      if (k == "role") return once("role", role, [&] { return read(v, out.role); });
      if (k == "content") return once("content", content, [&] { return read(v, out.content); });
      if (k == "name") {
        return once("name", name, [&] {
          return optional(v, out.name, [&](std::string& s) { return read(v, s); });
        });
      }
      if (k == "tool_call_id") {
        return once("tool_call_id", tool_call_id, [&] {
          return optional(v, out.tool_call_id, [&](std::string& s) { return read(v, s); });
        });
      }
      if (k == "tool_calls") {
        return once("tool_calls", tool_calls, [&] {
          return optional(v, out.tool_calls, [&](std::vector<ToolCall>& calls) {
            return list(v, calls, [&](element item, ToolCall& c) { return read(item, c); });
          });
        });
      }
      return true;
    });
    if (!ok) return false;
    if (!role) return missing("role");
    // content is required even for messages that carry tool_calls.
    if (!content) return missing("content");
    return true;
  }

  bool read(element e, ToolFunction& out) {
    bool name = false, description = false, parameters = false;
    const bool ok = fields(e, "struct ToolFunction", [&](std::string_view k, element v) {
      if (k == "name") return once("name", name, [&] { return read(v, out.name); });
      if (k == "description") {
        return once("description", description, [&] { return read(v, out.description); });
      }
      if (k == "parameters") {
        return once("parameters", parameters, [&] {
          // Any JSON value, null included, is kept as it is.
          out.parameters.json.clear();
          // Example: {"type": "object", "required": []} is stored as
          // {"type":"object","required":[]}.
          append_dom(out.parameters.json, v);
          return true;
        });
      }
      return true;
    });
    if (!ok) return false;
    if (!name) return missing("name");
    if (!description) return missing("description");
    // All three tool function keys are required, description included.
    if (!parameters) return missing("parameters");
    return true;
  }

  bool read(element e, Tool& out) {
    bool type = false, function = false;
    const bool ok = fields(e, "struct Tool", [&](std::string_view k, element v) {
      if (k == "type") return once("type", type, [&] { return read(v, out.type); });
      if (k == "function") return once("function", function, [&] { return read(v, out.function); });
      return true;
    });
    if (!ok) return false;
    if (!type) return missing("type");
    if (!function) return missing("function");
    return true;
  }

  bool read(element e, ToolChoiceObject& out) {
    bool type = false, function = false;
    const bool ok = fields(e, "struct ToolChoiceObject", [&](std::string_view k, element v) {
      if (k == "type") return once("type", type, [&] { return read(v, out.type); });
      if (k == "function") {
        return once("function", function, [&] {
          bool name = false;
          // The nested function object is read inline, so paths read like
          // "tool_choice.function.name".
          const bool fn_ok =
              fields(v, "struct ToolChoiceFunction", [&](std::string_view fk, element fv) {
                if (fk == "name")
                  return once("name", name, [&] { return read(fv, out.function.name); });
                return true;
              });
          if (!fn_ok) return false;
          if (!name) return missing("name");
          return true;
        });
      }
      return true;
    });
    if (!ok) return false;
    if (!type) return missing("type");
    if (!function) return missing("function");
    return true;
  }

  // Untagged: a string, else an object.
  bool read(element e, ToolChoice& out) {
    std::string_view s;
    // Any string is kept, not only the known modes.
    if (e.get(s) == simdjson::SUCCESS) {
      out.value.emplace<std::string>(s);
      return true;
    }
    if (e.type() == element_type::OBJECT) {
      ToolChoiceObject object;
      // A failure inside the object form is overwritten by the generic message below.
      if (read(e, object)) {
        out.value = std::move(object);
        return true;
      }
    }
    return fail("data did not match any variant of untagged enum ToolChoice");
  }

  bool read(element e, StreamOptions& out) {
    bool include_usage = false;
    const bool ok = fields(e, "struct StreamOptions", [&](std::string_view k, element v) {
      if (k == "include_usage") {
        return once("include_usage", include_usage, [&] { return read(v, out.include_usage); });
      }
      return true;
    });
    if (!ok) return false;
    // include_usage is required, so an empty stream_options object is refused.
    if (!include_usage) return missing("include_usage");
    return true;
  }

  bool read(element e, Usage& out) {
    bool prompt = false, completion = false, total = false;
    const bool ok = fields(e, "struct Usage", [&](std::string_view k, element v) {
      if (k == "prompt_tokens") {
        // Usage counts are u32, so a value above 4294967295 is refused.
        return once("prompt_tokens", prompt, [&] { return read(v, out.prompt_tokens); });
      }
      if (k == "completion_tokens") {
        return once("completion_tokens", completion,
                    [&] { return read(v, out.completion_tokens); });
      }
      if (k == "total_tokens") {
        return once("total_tokens", total, [&] { return read(v, out.total_tokens); });
      }
      return true;
    });
    if (!ok) return false;
    if (!prompt) return missing("prompt_tokens");
    if (!completion) return missing("completion_tokens");
    if (!total) return missing("total_tokens");
    return true;
  }

  bool read(element e, ChatCompletionChoice& out) {
    bool index = false, message = false, finish_reason = false;
    const bool ok = fields(e, "struct ChatCompletionChoice", [&](std::string_view k, element v) {
      if (k == "index") return once("index", index, [&] { return read(v, out.index); });
      if (k == "message") return once("message", message, [&] { return read(v, out.message); });
      if (k == "finish_reason") {
        return once("finish_reason", finish_reason, [&] { return read(v, out.finish_reason); });
      }
      return true;
    });
    if (!ok) return false;
    if (!index) return missing("index");
    if (!message) return missing("message");
    if (!finish_reason) return missing("finish_reason");
    return true;
  }

  std::array<Segment, kMaxDepth> path_{};
  std::size_t depth_ = 0;
  ParseError error_;
};

bool Reader::read(element e, ChatCompletionRequest& r) {
  bool model = false, messages = false, temperature = false, top_p = false, max_tokens = false,
       stream = false, stream_options = false, tools = false, tool_choice = false, stop = false;
  const bool ok = fields(e, "struct ChatCompletionRequest", [&](std::string_view k, element v) {
    // Dispatching on key length first means each key is compared with at most two literals, e.g. a
    // 5-byte key with "model", "top_p" and "tools".
    switch (k.size()) {
      case 4:
        if (k == "stop") {
          return once("stop", stop, [&] {
            return optional(v, r.stop, [&](std::vector<std::string>& list_out) {
              return list(v, list_out, [&](element item, std::string& s) { return read(item, s); });
            });
          });
        }
        // Any other 4-byte key is ignored as unknown.
        break;
      case 5:
        if (k == "model") return once("model", model, [&] { return read(v, r.model); });
        if (k == "top_p") {
          return once("top_p", top_p,
                      [&] { return optional(v, r.top_p, [&](float& f) { return read(v, f); }); });
        }
        if (k == "tools") {
          return once("tools", tools, [&] {
            return optional(v, r.tools, [&](std::vector<Tool>& list_out) {
              return list(v, list_out, [&](element item, Tool& t) { return read(item, t); });
            });
          });
        }
        break;
      case 6:
        if (k == "stream") {
          return once("stream", stream,
                      [&] { return optional(v, r.stream, [&](bool& b) { return read(v, b); }); });
        }
        break;
      case 8:
        if (k == "messages") {
          return once("messages", messages, [&] {
            // An empty array is accepted; null is refused as "invalid type: null, expected a
            // sequence".
            return list(v, r.messages, [&](element item, ChatMessage& m) { return read(item, m); });
          });
        }
        break;
      case 10:
        if (k == "max_tokens") {
          return once("max_tokens", max_tokens, [&] {
            return optional(v, r.max_tokens, [&](std::uint32_t& n) { return read(v, n); });
          });
        }
        break;
      case 11:
        if (k == "temperature") {
          return once("temperature", temperature, [&] {
            return optional(v, r.temperature, [&](float& f) { return read(v, f); });
          });
        }
        if (k == "tool_choice") {
          return once("tool_choice", tool_choice, [&] {
            return optional(v, r.tool_choice, [&](ToolChoice& c) { return read(v, c); });
          });
        }
        break;
      case 14:
        if (k == "stream_options") {
          return once("stream_options", stream_options, [&] {
            return optional(v, r.stream_options, [&](StreamOptions& o) { return read(v, o); });
          });
        }
        break;
      default:
        break;
    }
    return true;
  });
  if (!ok) return false;
  // Required keys are checked only after the whole object, so a type error in any field is
  // reported before a missing model.
  if (!model) return missing("model");
  if (!messages) return missing("messages");
  return true;
}

bool Reader::read(element e, ChatCompletionResponse& r) {
  bool id = false, object = false, created = false, model = false, choices = false, usage = false;
  const bool ok = fields(e, "struct ChatCompletionResponse", [&](std::string_view k, element v) {
    if (k == "id") return once("id", id, [&] { return read(v, r.id); });
    if (k == "object") return once("object", object, [&] { return read(v, r.object); });
    if (k == "created") return once("created", created, [&] { return read(v, r.created); });
    if (k == "model") return once("model", model, [&] { return read(v, r.model); });
    if (k == "choices") {
      return once("choices", choices, [&] {
        return list(v, r.choices,
                    [&](element item, ChatCompletionChoice& c) { return read(item, c); });
      });
    }
    if (k == "usage") return once("usage", usage, [&] { return read(v, r.usage); });
    return true;
  });
  if (!ok) return false;
  // Every response field is required, checked in this order.
  if (!id) return missing("id");
  if (!object) return missing("object");
  if (!created) return missing("created");
  if (!model) return missing("model");
  if (!choices) return missing("choices");
  if (!usage) return missing("usage");
  return true;
}

template <class Record>
Result<Record, ParseError> parse_record(std::string_view body) {
  element root;
  // A syntax error carries no path, so detail() returns the message alone.
  if (const auto code = parse_dom(body, root); code != simdjson::SUCCESS) {
    return ParseError{ParseError::Kind::Syntax, {}, std::string(syntax_message(code))};
  }
  Record record;
  Reader reader;
  // The reader is dropped right after, so moving its error out is enough.
  if (!reader.read(root, record)) return reader.take_error();
  return record;
}

// ---------------------------------------------------------------------------
// Writing

void write(json::Writer& w, const ImageUrl& u) {
  w.begin_object().key("url").string(u.url);
  // An absent detail is omitted rather than written as null.
  if (u.detail) w.key("detail").string(*u.detail);
  w.end_object();
}

void write(json::Writer& w, const MessageContent& c) {
  if (c.is_text()) {
    w.string(c.text());
    return;
  }
  w.begin_array();
  for (const auto& part : c.parts()) {
    w.begin_object();
    if (const auto* text = part.text()) {
      // Each part is written as "type" then its payload, whatever the input's key order was.
      w.key("type").string("text").key("text").string(*text);
    } else {
      w.key("type").string("image_url").key("image_url");
      write(w, *part.image_url());
    }
    w.end_object();
  }
  w.end_array();
}

void write(json::Writer& w, const ChatMessage& m) {
  // content is always written, matching the reader's requirement.
  w.begin_object().key("role").string(to_string(m.role)).key("content");
  write(w, m.content);
  if (m.name) w.key("name").string(*m.name);
  if (m.tool_call_id) w.key("tool_call_id").string(*m.tool_call_id);
  if (m.tool_calls) {
    w.key("tool_calls").begin_array();
    for (const auto& call : *m.tool_calls) {
      w.begin_object().key("id").string(call.id).key("type").string(call.type);
      w.key("function").begin_object();
      // arguments goes out as a JSON string, kept verbatim as read.
      w.key("name").string(call.function.name).key("arguments").string(call.function.arguments);
      w.end_object().end_object();
    }
    w.end_array();
  }
  w.end_object();
}

// Room for the output, so that writing rarely has to grow the buffer.
std::size_t estimate_size(const ChatCompletionRequest& r) {
  // A fixed base of 160 bytes plus the model name; the other constants are per-item allowances for
  // keys and punctuation.
  std::size_t n = 160 + r.model.size();
  for (const auto& m : r.messages) {
    n += 40;
    if (m.content.is_text()) {
      n += m.content.text().size();
    } else {
      for (const auto& p : m.content.parts()) {
        // An image part counts its URL plus 32 bytes for its wrapping keys.
        n += 40 + (p.text() ? p.text()->size() : p.image_url()->url.size() + 32);
      }
    }
    if (m.name) n += m.name->size() + 10;
    if (m.tool_call_id) n += m.tool_call_id->size() + 18;
    if (m.tool_calls) {
      for (const auto& c : *m.tool_calls) {
        n +=
            64 + c.id.size() + c.type.size() + c.function.name.size() + c.function.arguments.size();
      }
    }
  }
  if (r.tools) {
    for (const auto& t : *r.tools) {
      n += 64 + t.type.size() + t.function.name.size() + t.function.description.size() +
           t.function.parameters.json.size();
    }
  }
  if (r.stop) {
    for (const auto& s : *r.stop) n += s.size() + 3;
  }
  // Adds one thirty-second for escapes, e.g. 3200 becomes 3300.
  return n + n / 32;  // escapes
}

}  // namespace

Result<ChatCompletionRequest, ParseError> parse_chat_completion_request(std::string_view body) {
  return parse_record<ChatCompletionRequest>(body);
}

Result<ChatCompletionResponse, ParseError> parse_chat_completion_response(std::string_view body) {
  return parse_record<ChatCompletionResponse>(body);
}

void write_json(std::string& out, const ChatMessage& message) {
  json::Writer w(out);
  write(w, message);
}

void write_json(std::string& out, const ChatCompletionRequest& r) {
  // Reserved on top of the current size because this appends to out.
  out.reserve(out.size() + estimate_size(r));
  json::Writer w(out);
  w.begin_object().key("model").string(r.model).key("messages").begin_array();
  for (const auto& m : r.messages) write(w, m);
  w.end_array();
  if (r.temperature) w.key("temperature").number(*r.temperature);
  if (r.top_p) w.key("top_p").number(*r.top_p);
  if (r.max_tokens) w.key("max_tokens").uinteger(*r.max_tokens);
  if (r.stream) w.key("stream").boolean(*r.stream);
  if (r.stream_options) {
    w.key("stream_options").begin_object();
    w.key("include_usage").boolean(r.stream_options->include_usage).end_object();
  }
  if (r.tools) {
    w.key("tools").begin_array();
    for (const auto& t : *r.tools) {
      w.begin_object().key("type").string(t.type).key("function").begin_object();
      w.key("name").string(t.function.name).key("description").string(t.function.description);
      // An empty text is written as null so the output stays valid JSON.
      w.key("parameters")
          .raw(t.function.parameters.json.empty() ? std::string_view("null")
                                                  : t.function.parameters.json);
      w.end_object().end_object();
    }
    w.end_array();
  }
  if (r.tool_choice) {
    w.key("tool_choice");
    // A mode is written as a plain string; otherwise the object form with type and function name.
    if (r.tool_choice->is_mode()) {
      w.string(r.tool_choice->mode());
    } else {
      const auto& o = r.tool_choice->object();
      w.begin_object().key("type").string(o.type).key("function").begin_object();
      w.key("name").string(o.function.name).end_object().end_object();
    }
  }
  if (r.stop) {
    w.key("stop").begin_array();
    for (const auto& s : *r.stop) w.string(s);
    w.end_array();
  }
  w.end_object();
}

std::string to_json(const ChatCompletionRequest& request) {
  // Starts from an empty string, so the result holds this request's JSON alone.
  std::string out;
  write_json(out, request);
  return out;
}

}  // namespace ostrel
