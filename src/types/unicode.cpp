#include "types/unicode.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace ostrel::unicode {
namespace {

enum class Case { Lower, Upper };

bool is_ascii(std::string_view text) {
  // Eight bytes at a time: the common case is plain ASCII text.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::copy_n(text.data() + i, 8, reinterpret_cast<char*>(&word));
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

void append_ascii(std::string& out, std::string_view text, Case c) {
  const std::size_t start = out.size();
  out.append(text);
  char* p = out.data() + start;
  const char from = c == Case::Lower ? 'A' : 'a';
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In the root locale the ASCII letters are the only ASCII characters that map.
    if (static_cast<unsigned char>(p[i] - from) < 26) p[i] ^= 0x20;
  }
}

// Where to cut a text too long for ICU's 32-bit lengths: just after an ASCII
// blank when there is one near the limit (case contexts such as the final sigma
// do not reach across it), else at the last character boundary before it.
std::size_t split_point(std::string_view text, std::size_t limit) {
  const std::size_t window = std::min<std::size_t>(limit, 1 << 16);
  for (std::size_t i = limit; i > limit - window; --i) {
    const char ch = text[i - 1];
    if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') return i;
  }
  // A sequence has at most three continuation bytes; past that the bytes are
  // invalid anyway and are copied unchanged wherever the cut falls.
  std::size_t i = limit;
  for (int k = 0; k < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++k) --i;
  return i;
}

void append_icu(std::string& out, std::string_view text, Case c) {
  const std::size_t start = out.size();
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
  // "" names the root locale: no language-specific mappings.
  if (c == Case::Lower)
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  else
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  // ICU only fails on bad arguments or allocation failure: fall back to mapping
  // the ASCII letters alone rather than losing the text.
  if (U_FAILURE(status)) {
    out.resize(start);
    append_ascii(out, text, c);
  }
}

void append_mapped(std::string& out, std::string_view text, Case c) {
  if (is_ascii(text)) return append_ascii(out, text, c);
  constexpr std::size_t kIcuLimit = std::numeric_limits<int32_t>::max() / 2;
  while (text.size() > kIcuLimit) {
    const std::size_t cut = split_point(text, kIcuLimit);
    append_icu(out, text.substr(0, cut), c);
    text.remove_prefix(cut);
  }
  append_icu(out, text, c);
}

}  // namespace

void append_lower(std::string& out, std::string_view text) {
  append_mapped(out, text, Case::Lower);
}

void append_upper(std::string& out, std::string_view text) {
  append_mapped(out, text, Case::Upper);
}

std::string to_lower(std::string_view text) {
  std::string out;
  append_lower(out, text);
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  append_upper(out, text);
  return out;
}

}  // namespace ostrel::unicode
