// UTF-8 checks and conversions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// Length of the well-formed UTF-8 sequence that starts at s[i] (i < s.size()),
// or 0 when there is none: overlong forms, surrogates and values above
// U+10FFFF are refused.
std::size_t utf8_sequence(std::string_view s, std::size_t i);

// Whether all of `s` is well-formed UTF-8.
bool is_utf8(std::string_view s);

namespace utf8 {

// `bytes` as text: each invalid sequence (the longest start of a valid one, or
// one byte) replaced by U+FFFD.
std::string from_lossy(std::string_view bytes);

}  // namespace utf8
}  // namespace ostrel
