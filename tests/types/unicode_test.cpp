#include "types/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::unicode {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string lower;
  std::string upper;
};

TEST(Unicode, FullCaseMappingOfTheRootLocale) {
  const Case cases[] = {
      {"empty", "", "", ""},
      {"ascii", "Hello, World 42!", "hello, world 42!", "HELLO, WORLD 42!"},
      {"latin-1 capitals", "\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE",
       "\xC3\x80\xC3\x89\xC3\x8E"},
      // Full mappings change the length: sharp s upper-cases to SS, capital I
      // with dot lower-cases to i and a combining dot (no Turkish rules).
      {"sharp s",
       "stra\xC3\x9F"
       "e",
       "stra\xC3\x9F"
       "e",
       "STRASSE"},
      {"dotted capital I", "\xC4\xB0stanbul", "i\xCC\x87stanbul", "\xC4\xB0STANBUL"},
      {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 X", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 x",
       "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 X"},
      {"long s", "\xC5\xBFhell", "\xC5\xBFhell", "SHELL"},
      {"nul byte kept", std::string("A\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
      // Bytes outside well-formed sequences are copied; the text around them maps.
      {"invalid bytes",
       "Ab\xFF\xFE"
       "Cd\xC3"
       "E\xE2\x82"
       "F",
       "ab\xFF\xFE"
       "cd\xC3"
       "e\xE2\x82"
       "f",
       "AB\xFF\xFE"
       "CD\xC3"
       "E\xE2\x82"
       "F"},
      {"lone continuation and surrogate", "\x80Q\xED\xA0\x80Q", "\x80q\xED\xA0\x80q",
       "\x80Q\xED\xA0\x80Q"},
      {"truncated at the end", "X\xF0\x9F\x98", "x\xF0\x9F\x98", "X\xF0\x9F\x98"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_lower(c.input), c.lower);
    EXPECT_EQ(to_upper(c.input), c.upper);
  }
}

TEST(Unicode, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "Prefix|";
  append_lower(out, "\xC3\x89T\xC3\x89");
  append_upper(out,
               "|stra\xC3\x9F"
               "e");
  EXPECT_EQ(out, "Prefix|\xC3\xA9t\xC3\xA9|STRASSE");
}

TEST(Unicode, LongMixedTextMapsLikeItsPieces) {
  // Long enough for the word-at-a-time ASCII check to cover several blocks,
  // with the non-ASCII letter at the very end.
  std::string input(1000, 'Q');
  input += "\xC3\x89";
  std::string want(1000, 'q');
  want += "\xC3\xA9";
  EXPECT_EQ(to_lower(input), want);
}

}  // namespace
}  // namespace ostrel::unicode
