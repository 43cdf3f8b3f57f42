/*
 * Checks the text forms of Intent and Route. Intent parsing upper-cases input with full Unicode
 * case mapping before an exact comparison, Intent names round-trip through as_str, fmt and
 * from_str, and each Route has a lowercase and an uppercase spelling.
 */
#include "types/pipeline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

namespace ostrel {
namespace {

TEST(Intent, FromStrUpperCasesAndComparesExactly) {
  struct Case {
    const char* text;
    Intent want;
  };
  // SIMPLE_CODE is accepted without its underscore, but a hyphen is rejected. Input is neither
  // trimmed nor failed on invalid bytes. Because case mapping can change letters, the dotless i
  // case matches REVIEW, while the same letter added before ebug gives a word that is not DEBUG.
  const Case cases[] = {
      {"shell", Intent::SHELL},
      {"Shell", Intent::SHELL},
      {"SHELL", Intent::SHELL},
      {"\xC5\xBFhell", Intent::SHELL},  // long s upper-cases to S
      {"simplecode", Intent::SIMPLE_CODE},
      {"Simple_Code", Intent::SIMPLE_CODE},
      {"SIMPLE_CODE", Intent::SIMPLE_CODE},
      {"debug", Intent::DEBUG},
      {"Architecture", Intent::ARCHITECTURE},
      {"exploration", Intent::EXPLORATION},
      {"review", Intent::REVIEW},
      {"meta", Intent::META},
      {"vision", Intent::VISION},
      {"unknown", Intent::UNKNOWN},
      {"simple-code", Intent::UNKNOWN},
      {"", Intent::UNKNOWN},
      {" shell", Intent::UNKNOWN},  // no trimming
      {"shell\n", Intent::UNKNOWN},
      {"she\xFFll", Intent::UNKNOWN},  // invalid UTF-8 is no match, not a failure
      {"d\xC4\xB1"
       "ebug",
       Intent::UNKNOWN},
      {"rev\xC4\xB1"
       "ew",
       Intent::REVIEW},  // dotless i upper-cases to I
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Intent::from_str(c.text), c.want);
  }
}

TEST(Intent, TextFormsRoundTripThroughFromStr) {
  const char* const names[] = {"SHELL",  "SIMPLE_CODE", "DEBUG",  "ARCHITECTURE", "EXPLORATION",
                               "REVIEW", "META",        "VISION", "UNKNOWN"};
  // names is indexed by enumerator value, so its order must match Intent::Value from 0 to kCount -
  // 1.
  for (std::size_t i = 0; i < Intent::kCount; ++i) {
    const Intent intent(static_cast<Intent::Value>(i));
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(intent.as_str(), names[i]);
    EXPECT_EQ(fmt::format("{}", intent), names[i]);
    EXPECT_EQ(Intent::from_str(intent.as_str()), intent);
  }
  EXPECT_EQ(fmt::format("{}", Intent::VISION), "VISION");
  // A default-constructed Intent equals UNKNOWN.
  EXPECT_EQ(Intent{}, Intent::UNKNOWN);
}

TEST(Route, TextForms) {
  struct Case {
    Route route;
    const char* text;
    const char* upper;
  };
  const Case cases[] = {
      {Route::local_only, "local_only", "LOCAL_ONLY"},
      {Route::local_then_remote, "local_then_remote", "LOCAL_THEN_REMOTE"},
      {Route::remote_only, "remote_only", "REMOTE_ONLY"},
      {Route::cached, "cached", "CACHED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_string(c.route), c.text);
    // fmt formatting uses the lowercase form, not the uppercase one.
    EXPECT_EQ(fmt::format("{}", c.route), c.text);
    EXPECT_EQ(to_upper_string(c.route), c.upper);
  }
}

}  // namespace
}  // namespace ostrel
