#include "types/json_writer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ostrel::json {

namespace {

// The letter of the two-byte escape of each byte (\" \\ \n \r \t \b \f), 'u'
// for the other control characters (\u00XX), 0 for bytes written as they are.
constexpr std::array<char, 256> kEscapeLetter = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}();

// Appends the text before `at` that is still pending (from `run`), then the
// escape of the byte at `at`; returns the new start of the pending text.
inline std::size_t flush_and_escape(std::string& out, const char* p, std::size_t run,
                                    std::size_t at) {
  static constexpr char hex[] = "0123456789abcdef";
  out.append(p + run, at - run);
  const auto c = static_cast<unsigned char>(p[at]);
  const char letter = kEscapeLetter[c];
  if (letter != 'u') {
    const char esc[2] = {'\\', letter};
    out.append(esc, 2);
  } else {
    const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
    out.append(esc, 6);
  }
  return at + 1;
}

#if defined(__SSE2__)
// One bit per byte of the 16 at `p` that needs an escape (a control
// character, '"' or '\\').
inline unsigned escape_mask16(const char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#else
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// Whether any of the 8 bytes at `p` needs an escape (bit tricks: a byte below
// 0x20, a byte equal to '"', to '\\'; exact for presence).
inline bool any_escape8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const std::uint64_t control = (w - kOnes * 0x20) & ~w;
  const std::uint64_t q = w ^ (kOnes * '"');
  const std::uint64_t b = w ^ (kOnes * '\\');
  return ((control | ((q - kOnes) & ~q) | ((b - kOnes) & ~b)) & kHighBits) != 0;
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
  // Most text has few bytes to escape: find them a block at a time.
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    for (unsigned mask = escape_mask16(p + i); mask != 0; mask &= mask - 1) {
      run = flush_and_escape(out, p, run, i + static_cast<std::size_t>(std::countr_zero(mask)));
    }
  }
#else
  for (; i + 8 <= n; i += 8) {
    if (!any_escape8(p + i)) continue;
    for (std::size_t k = i; k < i + 8; ++k) {
      if (kEscapeLetter[static_cast<unsigned char>(p[k])] != 0) run = flush_and_escape(out, p, run, k);
    }
  }
#endif
  for (; i < n; ++i) {
    if (kEscapeLetter[static_cast<unsigned char>(p[i])] != 0) run = flush_and_escape(out, p, run, i);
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
