/*
 * Checks lossy UTF-8 conversion, which swaps invalid bytes for a replacement sequence, against
 * is_utf8 on the same input.
 */
#include "types/utf8.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Utf8Test, LossyConversionReplacesEachInvalidSequenceOnce) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // A truncated sequence with a valid start becomes one replacement, while overlong, surrogate and
  // out-of-range sequences get one per byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"\xc3", "\xEF\xBF\xBD"},                      // cut short
      {"\xe2\x82z", "\xEF\xBF\xBDz"},                // the valid start is replaced as one
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(utf8::from_lossy(c.bytes), c.text);
    // is_utf8 must hold exactly when conversion leaves the bytes unchanged.
    EXPECT_EQ(is_utf8(c.bytes), c.bytes == c.text);
  }
}

}  // namespace
}  // namespace ostrel
