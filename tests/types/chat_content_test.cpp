/*
 * Checks the plain-text view of message content, its exact byte search, the role names and how
 * chat messages copy. Table-driven cases run under SCOPED_TRACE so a failing row reports its name,
 * and text_content and the fmt formatter must give the same string for every row.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <vector>

#include "types/chat.hpp"

namespace ostrel {
namespace {

// Shorthands for a text part and an image part whose second field is left default-constructed.
ContentPart text(std::string s) { return ContentPart::text_part(std::move(s)); }
ContentPart image(std::string url) { return ContentPart::image_part({std::move(url), {}}); }

TEST(MessageContent, TextContentJoinsTextPartsAndSkipsImages) {
  struct Case {
    const char* name;
    MessageContent content;
    std::string expected;
  };
  // Text parts are joined with one newline between them and image parts add nothing, so two empty
  // text parts still give a single newline, and " a\n" followed by "b " gives " a\n\nb " with no
  // trimming.
  const std::vector<Case> cases = {
      {"plain text", MessageContent("hello\nworld"), "hello\nworld"},
      {"empty text", MessageContent(""), ""},
      {"text, image, text", MessageContent({text("a"), image("u"), text("b")}), "a\nb"},
      {"image first and last", MessageContent({image("u"), text("a"), image("v")}), "a"},
      {"empty text parts keep their separators", MessageContent({text(""), text("")}), "\n"},
      {"only images", MessageContent({image("u"), image("v")}), ""},
      {"no parts", MessageContent(std::vector<ContentPart>{}), ""},
      {"parts are not trimmed", MessageContent({text(" a\n"), text("b ")}), " a\n\nb "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.content.text_content(), c.expected);
    EXPECT_EQ(fmt::format("{}", c.content), c.expected);
  }
}

TEST(MessageContent, ContainsIsAnExactByteSearchOfTheText) {
  struct Case {
    const char* name;
    MessageContent content;
    std::string needle;
    bool expected;
  };
  // Needles are matched against the joined text, so the newline between two parts can be found
  // while "bc" across them cannot. An empty needle matches even when there is no text at all, and
  // an image URL is never searched.
  const std::vector<Case> cases = {
      {"substring", MessageContent("fix the bug please"), "bug", true},
      {"case-sensitive", MessageContent("an error occurred"), "Error", false},
      {"empty needle on text", MessageContent("x"), "", true},
      {"empty needle on empty text", MessageContent(""), "", true},
      {"empty needle on image-only parts", MessageContent({image("u")}), "", true},
      {"any needle on image-only parts", MessageContent({image("u")}), "u", false},
      {"image url is not text", MessageContent({text("a"), image("secret")}), "secret", false},
      {"needle across the part separator", MessageContent({text("ab"), text("cd")}), "b\nc", true},
      {"parts are not concatenated without separator", MessageContent({text("ab"), text("cd")}),
       "bc", false},
      {"needle longer than content", MessageContent("ab"), "abc", false},
      {"non-ASCII bytes", MessageContent("gr\xC3\xBC\xC3\x9F"), "\xC3\xBC", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.content.contains(c.needle), c.expected);
  }
}

TEST(MessageRole, NamesAreTheJsonNames) {
  EXPECT_EQ(to_string(MessageRole::System), "system");
  EXPECT_EQ(to_string(MessageRole::User), "user");
  EXPECT_EQ(to_string(MessageRole::Assistant), "assistant");
  EXPECT_EQ(to_string(MessageRole::Tool), "tool");
  EXPECT_EQ(fmt::format("{}", MessageRole::Assistant), "assistant");
}

TEST(ChatRecords, CopiesAreDeep) {
  ChatMessage original{.role = MessageRole::User,
                       .content = MessageContent({text("a"), image("u")})};
  ChatMessage copy = original;
  // Overwriting the copy's first part must leave the original's part as it was, and the two
  // messages must then compare unequal.
  copy.content.parts()[0] = text("changed");
  EXPECT_EQ(*original.content.parts()[0].text(), "a");
  EXPECT_NE(original, copy);
}

}  // namespace
}  // namespace ostrel
