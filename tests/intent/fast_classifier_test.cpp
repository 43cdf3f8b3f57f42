/*
 * Checks `FastClassifier::classify_fast`, which picks the last user message of a conversation and
 * lower-cases its text parts through `lowered_text_content`. It returns the first rule in
 * `keyword_rules` order that has any keyword as a substring of that text, or UNKNOWN at 0.3 when
 * none matches or there is no usable user message. Table cases pin each rule's intent, confidence
 * and exact reasoning string, the substring and blank rules, the tie-break and Unicode
 * lower-casing. A randomized test compares the classifier with a naive per-rule scan built from
 * the same table and the same lowering helper.
 */
#include "intent/fast_classifier.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace ostrel::intent {
namespace {

// Builds a message with only role and content set, so every other field keeps its default; the
// content is moved in, not copied.
ChatMessage msg(MessageRole role, MessageContent content) {
  ChatMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}
ChatMessage user(MessageContent content) { return msg(MessageRole::User, std::move(content)); }

// Compact part builders for the parts-list cases; the image URL's second field is left at its
// default.
ContentPart text(std::string t) { return ContentPart::text_part(std::move(t)); }
ContentPart image(std::string url) { return ContentPart::image_part(ImageUrl{std::move(url), {}}); }

// Exact reasoning strings of the two UNKNOWN outcomes, both with confidence 0.3: no usable user
// message, and text that no rule matches.
constexpr const char* kNoUser = "No user message found";
constexpr const char* kNoMatch = "No patterns matched, using default";

// One single-message case; confidence is compared with exact float equality, so it must be the
// very float literal the classifier returns.
struct TextCase {
  const char* text;
  Intent intent;
  float confidence;
  const char* reason;
};

TEST(FastClassifier, KeywordTableOrderSubstringsAndCase) {
  const TextCase cases[] = {
      // One example per rule.
      {"list the files in src", Intent::SHELL, 0.8f, "Matched shell-related keywords"},
      {"what are your limitations?", Intent::META, 0.9f, "Matched meta-question keywords"},
      {"a regex for dates", Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords"},
      {"it throws an exception", Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
      {"a photo of a cat", Intent::VISION, 0.8f, "Matched vision-related keywords"},
      {"audit this module", Intent::REVIEW, 0.7f, "Matched review/analysis keywords"},
      {"refactor the parser", Intent::ARCHITECTURE, 0.7f, "Matched architecture/design keywords"},
      {"explain this", Intent::EXPLORATION, 0.7f, "Matched exploration/understanding keywords"},
      {"hello there", Intent::UNKNOWN, 0.3f, kNoMatch},
      // Substrings count, with no word boundary.
      {"show the latest log", Intent::SHELL, 0.8f, "Matched shell-related keywords"},
      {"which tools are used", Intent::SHELL, 0.8f, "Matched shell-related keywords"},
      {"rebuild it", Intent::SHELL, 0.8f, "Matched shell-related keywords"},
      // The blanks of a keyword belong to it.
      {"please fix", Intent::UNKNOWN, 0.3f, kNoMatch},
      {"what about ls", Intent::UNKNOWN, 0.3f, kNoMatch},
      {"ls\tsrc", Intent::UNKNOWN, 0.3f, kNoMatch},
      // The table order is the tie-break.
      {"Fix the error in main", Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords"},
      {"review this screenshot", Intent::VISION, 0.8f, "Matched vision-related keywords"},
      {"who are you? run the tests", Intent::SHELL, 0.8f, "Matched shell-related keywords"},
      {"explain the bug", Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
      // Upper case and Unicode lower-casing.
      {"EXPLAIN this", Intent::EXPLORATION, 0.7f, "Matched exploration/understanding keywords"},
      {"R\xC3\x89VIEW THE DESIGN", Intent::ARCHITECTURE, 0.7f,
       "Matched architecture/design keywords"},  // "révieW" is not "review"
      {"CHEC\xE2\x84\xAA this", Intent::REVIEW, 0.7f,
       "Matched review/analysis keywords"},               // KELVIN SIGN lower-cases to k
      {"\xC4\xB0MAGE", Intent::UNKNOWN, 0.3f, kNoMatch},  // İ gives i + U+0307
      {"\xEF\xBC\xA4\xEF\xBC\xA5\xEF\xBC\xA2\xEF\xBC\xB5\xEF\xBC\xA7", Intent::UNKNOWN, 0.3f,
       kNoMatch},  // full-width DEBUG lower-cases to full-width letters
      {"bad \xFF bytes, then a CRASH", Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<ChatMessage> messages{user(c.text)};
    const IntentClassification got = FastClassifier::classify_fast(messages);
    // Streaming `got.intent` prints the actual value on failure; every case also requires
    // `sub_intent` to stay empty.
    EXPECT_EQ(got.intent, c.intent) << got.intent;
    EXPECT_EQ(got.confidence, c.confidence);
    EXPECT_EQ(got.reasoning, c.reason);
    EXPECT_EQ(got.sub_intent, std::nullopt);
  }
}

// Confidence is a float: 0.8f widened to double is 0.800000011920929, so this passes only if the
// classifier yields exactly the single-precision 0.8 and not a double 0.8.
TEST(FastClassifier, ConfidencesAreSinglePrecision) {
  const std::vector<ChatMessage> messages{user("list the files")};
  EXPECT_EQ(static_cast<double>(FastClassifier::classify_fast(messages).confidence),
            0.800000011920929);
}

// Whole-conversation case, for checking which message of a conversation the classifier reads.
struct ConversationCase {
  const char* name;
  std::vector<ChatMessage> messages;
  Intent intent;
  float confidence;
  const char* reason;
};

TEST(FastClassifier, PicksTheLastUserMessage) {
  // Only the last User message counts, and it counts as missing when its text is empty or its
  // parts list is empty; a parts list holding only images, or one empty text part, is present but
  // matches nothing.
  const ConversationCase cases[] = {
      {"empty conversation", {}, Intent::UNKNOWN, 0.3f, kNoUser},
      {"no user message",
       {msg(MessageRole::System, "run the tests"), msg(MessageRole::Assistant, "list the files")},
       Intent::UNKNOWN,
       0.3f,
       kNoUser},
      {"last user text empty, earlier one not",
       {user("run the tests"), msg(MessageRole::Assistant, "ok"), user("")},
       Intent::UNKNOWN,
       0.3f,
       kNoUser},
      {"last user parts list empty",
       {user("run the tests"), user(std::vector<ContentPart>{})},
       Intent::UNKNOWN,
       0.3f,
       kNoUser},
      {"later messages of other roles are ignored",
       {user("explain this"), msg(MessageRole::Assistant, "run the tests"),
        msg(MessageRole::Tool, "grep output")},
       Intent::EXPLORATION,
       0.7f,
       "Matched exploration/understanding keywords"},
      {"earlier user messages are not looked at",
       {user("run the tests"), user("hello")},
       Intent::UNKNOWN,
       0.3f,
       kNoMatch},
      {"image parts only: not empty, never VISION by themselves",
       {user(std::vector<ContentPart>{image("https://x/screenshot.png")})},
       Intent::UNKNOWN,
       0.3f,
       kNoMatch},
      {"a single empty text part is not an empty list",
       {user(std::vector<ContentPart>{text("")})},
       Intent::UNKNOWN,
       0.3f,
       kNoMatch},
      {"text parts are lower-cased, image parts skipped",
       {user(std::vector<ContentPart>{image("https://x/a.png"), text("WHO ARE YOU")})},
       Intent::META,
       0.9f,
       "Matched meta-question keywords"},
      {"a keyword split across two parts does not match",
       {user(std::vector<ContentPart>{text("who are"), text("you")})},
       Intent::UNKNOWN,
       0.3f,
       kNoMatch},
      {"the line feed that joins parts is not a blank",
       {user(std::vector<ContentPart>{text("STACK"), text("TRACE dir"), text("")})},
       Intent::UNKNOWN,
       0.3f,
       kNoMatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IntentClassification got = FastClassifier::classify_fast(c.messages);
    EXPECT_EQ(got.intent, c.intent) << got.intent;
    EXPECT_EQ(got.confidence, c.confidence);
    EXPECT_EQ(got.sub_intent, std::nullopt);
    EXPECT_EQ(got.reasoning, c.reason);
  }
}

// The classifier reads the text once for all keywords; it must give what
// testing each rule's keywords in table order gives, on texts crowded with
// overlapping keyword pieces.
TEST(FastClassifier, AgreesWithTestingTheRulesInOrder) {
  // Every keyword of every rule, flattened, as raw material for random texts.
  std::vector<std::string_view> pieces;
  for (const KeywordRule& rule : keyword_rules())
    for (std::string_view k : rule.keywords) pieces.push_back(k);
  // Filler that splits or extends keyword pieces: blanks, a line feed, letters in both cases and a
  // multi-byte sequence, so that lowering and blanks both matter.
  const std::string extra[] = {" ", "\n", "x", "T", "E", "\xC3\x89", "o"};

  // A fixed seed gives the same 20000 texts on every run, so a failure reproduces.
  std::mt19937 rng(12345);
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    // Each text has 1 to 5 pieces.
    const int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      // About one piece in three is filler instead of a keyword slice.
      if (rng() % 3 == 0) {
        t += extra[rng() % std::size(extra)];
        continue;
      }
      // A random slice of a keyword: prefixes, suffixes and middles overlap others.
      const std::string_view k = pieces[rng() % pieces.size()];
      // Half the time the slice starts at 0; otherwise it starts at any offset below the keyword's
      // length.
      const std::size_t from = rng() % 2 ? 0 : rng() % k.size();
      // Half the time the slice runs to the keyword's end; otherwise its length is anything from 0
      // to what remains, e.g. a 6-byte keyword from offset 2 gives length 4 or one of 0..4.
      const std::size_t len = rng() % 2 ? k.size() - from : rng() % (k.size() - from + 1);
      t += k.substr(from, len);
    }
    if (t.empty()) continue;  // covered above: "No user message found"
    // Uses the classifier's own lowering helper, so this test checks the matching alone, not the
    // lowering.
    const std::string lowered = lowered_text_content(MessageContent(t));
    const KeywordRule* want = nullptr;
    // Reference scan: rules in table order, and `want` is only ever set to the current rule, so
    // breaking after the first rule that sets it yields the earliest matching rule.
    for (const KeywordRule& rule : keyword_rules()) {
      for (std::string_view k : rule.keywords)
        if (lowered.find(k) != std::string::npos) want = &rule;
      if (want != nullptr) break;
    }
    const std::vector<ChatMessage> messages{user(t)};
    const IntentClassification got = FastClassifier::classify_fast(messages);
    SCOPED_TRACE(t);
    if (want == nullptr) {
      // Only the reasoning is checked for no match; intent and confidence of that case are covered
      // by the table tests.
      ASSERT_EQ(got.reasoning, kNoMatch);
    } else {
      ++matched;
      ASSERT_EQ(got.intent, want->intent);
      ASSERT_EQ(got.reasoning, want->reason);
    }
  }
  // Ensures the generator really produces matches, otherwise the agreement check would pass while
  // testing almost nothing.
  EXPECT_GT(matched, 1000);
}

// Text parts are lowered and joined with a line feed between them, image parts add neither text
// nor separator, and an empty text part still takes its separator: A, image, empty, sigma gives a,
// line feed, line feed, sigma.
TEST(FastClassifier, LoweredTextContentJoinsLowerCasedTextParts) {
  EXPECT_EQ(lowered_text_content(MessageContent("\xC3\x89T\xC3\x89 ABC")), "\xC3\xA9t\xC3\xA9 abc");
  EXPECT_EQ(lowered_text_content(MessageContent(
                std::vector<ContentPart>{text("A"), image("IMG"), text(""), text("\xCE\xA3")})),
            "a\n\n\xCF\x83");  // a lone capital sigma is not a final sigma
  // A parts list of images only lowers to an empty string.
  EXPECT_EQ(lowered_text_content(MessageContent(std::vector<ContentPart>{image("X")})), "");
}

}  // namespace
}  // namespace ostrel::intent
