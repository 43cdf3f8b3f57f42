// Unicode case mapping of UTF-8 text: the full mappings of the root locale
// (no language-specific rules), so one character may map to several ("ß" upper-
// cases to "SS", "İ" lower-cases to "i" followed by U+0307 COMBINING DOT ABOVE),
// and context-dependent mappings such as the final sigma apply.
//
// Invalid UTF-8 never fails and never crashes: every byte that is not part of a
// well-formed sequence is copied to the output unchanged, and the well-formed
// text around it is mapped as usual. ASCII bytes are always mapped to ASCII, so
// the output of valid input is valid UTF-8 and searching it for ASCII keywords
// behaves as on the input.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::unicode {

// Appends the lower-case mapping of `text` to `out`.
void append_lower(std::string& out, std::string_view text);
// Appends the upper-case mapping of `text` to `out`.
void append_upper(std::string& out, std::string_view text);

// A new string holding the lower-case mapping of `text`.
std::string to_lower(std::string_view text);
// A new string holding the upper-case mapping of `text`.
std::string to_upper(std::string_view text);

}  // namespace ostrel::unicode
