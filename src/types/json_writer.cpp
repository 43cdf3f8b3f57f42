#include "types/json_writer.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace ostrel::json {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Marks the bytes of `w` that need an escape (a control character, '"' or
// '\\') with their high bit. Borrows can mark bytes above a marked byte too,
// never below, so the lowest mark is always a byte that needs an escape.
inline std::uint64_t escape_marks(std::uint64_t w) {
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  const std::uint64_t quote = (q - kOnes) & ~q;
  const std::uint64_t backslash = (b - kOnes) & ~b;
  return (control | quote | backslash) & kHighBits;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case '\n': out.append("\\n"); break;
    case '\r': out.append("\\r"); break;
    case '\t': out.append("\\t"); break;
    case '\b': out.append("\\b"); break;
    case '\f': out.append("\\f"); break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  std::size_t i = 0;
  // Eight bytes at a time; on little-endian machines the lowest mark gives the
  // position of the byte to escape directly.
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t marks = escape_marks(w);
    if (marks == 0) {
      i += 8;
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) {
      i += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
    } else {
      while (!needs_escape(static_cast<unsigned char>(p[i]))) ++i;
    }
    out.append(p + run, i - run);
    append_escape(out, static_cast<unsigned char>(p[i]));
    run = ++i;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (!needs_escape(c)) continue;
    out.append(p + run, i - run);
    append_escape(out, c);
    run = i + 1;
  }
  out.append(p + run, n - run);
  out.push_back('"');
}

namespace {

template <class F>
void append_floating(std::string& out, F v) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 64 bytes always suffice for the shortest form
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const auto e = text.find('e');
  if (e == std::string_view::npos) {
    out.append(text);
    // Keep a float recognisable as one: "1" -> "1.0".
    if (text.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  // to_chars pads the exponent to two digits ("2.5e-09"); write it as
  // JavaScript does ("2.5e-9", "1e+20"), the form most clients send.
  std::size_t digits = e + 2;  // past 'e' and its sign, which to_chars always writes
  while (digits + 1 < text.size() && text[digits] == '0') ++digits;
  out.append(text.substr(0, e + 2)).append(text.substr(digits));
}

}  // namespace

void append_float(std::string& out, float v) { append_floating(out, v); }
void append_double(std::string& out, double v) { append_floating(out, v); }

void Writer::separate() {
  if (need_comma_) out_.push_back(',');
}

Writer& Writer::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  append_string(out_, k);
  out_.push_back(':');
  need_comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  append_string(out_, s);
  need_comma_ = true;
  return *this;
}

Writer& Writer::integer(std::int64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

Writer& Writer::uinteger(std::uint64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out_.append(buf, end);
  need_comma_ = true;
  return *this;
}

Writer& Writer::number(float v) {
  separate();
  append_float(out_, v);
  need_comma_ = true;
  return *this;
}

Writer& Writer::number(double v) {
  separate();
  append_double(out_, v);
  need_comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
  return *this;
}

Writer& Writer::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

}  // namespace ostrel::json
