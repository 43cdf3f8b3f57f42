#include "types/utf8.hpp"

namespace ostrel {

namespace {

struct Sequence {
  std::size_t length;  // bytes covered: the whole sequence, or its longest valid start
  bool valid;
};

// Reads the sequence at the start of `s` (not empty). An invalid one covers
// the longest start of a valid sequence, at least one byte.
Sequence next_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {1, true};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  if (s.size() < 2 || b(1) < lo || b(1) > hi) return {1, false};
  for (std::size_t i = 2; i < len; ++i)
    if (i >= s.size() || b(i) < 0x80 || b(i) > 0xBF) return {i, false};
  return {len, true};
}

}  // namespace

std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto seq = next_sequence(s.substr(i));
  return seq.valid ? seq.length : 0;
}

bool is_utf8(std::string_view s) {
  while (!s.empty()) {
    const auto seq = next_sequence(s);
    if (!seq.valid) return false;
    s.remove_prefix(seq.length);
  }
  return true;
}

std::string utf8::from_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto seq = next_sequence(bytes);
    if (seq.valid) out.append(bytes.data(), seq.length);
    else out.append("\xEF\xBF\xBD");
    bytes.remove_prefix(seq.length);
  }
  return out;
}

}  // namespace ostrel
