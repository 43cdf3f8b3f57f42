#include "types/json_writer.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::json {

namespace {

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

void append_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\f':
      out.append("\\f");
      break;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

#if defined(__SSE2__)
constexpr std::size_t kBlock = 16;

// One bit per byte of the 16 at `p` that needs an escape (a control
// character, '"' or '\\').
inline unsigned escape_mask(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#else
constexpr std::size_t kBlock = 8;
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The bytes of the 8 at `p` that need an escape, marked by their high bit (bit
// tricks: a byte below 0x20, equal to '"', equal to '\\'). Borrows can mark
// bytes above a marked byte too, never below: nonzero exactly when some byte
// needs an escape.
inline std::uint64_t escape_mask(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return (control | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighBits;
}
#endif

}  // namespace

void append_string(std::string& out, std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t run = 0;  // start of the pending text that needs no escape
  std::size_t i = 0;
  // Most text has few bytes to escape: look for the next one a block at a
  // time, escape it, and look again from the byte after it.
  while (i + kBlock <= n) {
    const auto mask = escape_mask(p + i);
    if (mask == 0) {
      i += kBlock;
      continue;
    }
#if defined(__SSE2__)
    i += static_cast<std::size_t>(std::countr_zero(mask));
#else
    while (!needs_escape(static_cast<unsigned char>(p[i]))) ++i;
#endif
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
