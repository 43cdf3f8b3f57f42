/*
 * Tests truncate_for_local, which fits a chat history into a token budget, plus message_size,
 * modified_model_name and error_chain. The table-driven test pins the truncation rules: system
 * messages are always kept and moved to the front, and the other messages are kept as the newest
 * run that fits, starting at its first user turn. Each case lists the indices it expects, in
 * order, and also checks that the input vector is left unchanged.
 */
#include "server/local_budget.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace ostrel::server {
namespace {

// A message of `role` whose text is `size` bytes, starting with a tag that
// tells the messages apart.
ChatMessage sized(MessageRole role, std::size_t size, char tag) {
  ChatMessage m;
  m.role = role;
  std::string text(size, '.');
  // The tag at the first byte makes equal-sized messages compare unequal, so keeping the wrong
  // message fails the vector comparison.
  if (size > 0) text[0] = tag;
  m.content = std::move(text);
  return m;
}
ChatMessage sys(std::size_t n, char tag = 's') { return sized(MessageRole::System, n, tag); }
ChatMessage usr(std::size_t n, char tag = 'u') { return sized(MessageRole::User, n, tag); }
ChatMessage asst(std::size_t n, char tag = 'a') { return sized(MessageRole::Assistant, n, tag); }
ChatMessage tool(std::size_t n, char tag = 't') { return sized(MessageRole::Tool, n, tag); }

ChatMessage image_only_user() {
  ChatMessage m;
  m.role = MessageRole::User;
  m.content = std::vector<ContentPart>{ContentPart::image_part(ImageUrl{"https://x/y.png", {}})};
  return m;
}

struct Case {
  const char* name;
  std::vector<ChatMessage> messages;
  std::uint64_t budget_tokens;
  std::vector<std::size_t> kept;  // indices into `messages`, in result order
};

TEST(TruncateForLocal, KeepsSystemAndTheNewestRunFromAUserTurn) {
  // Doubling this budget into bytes would overflow, and the case expects the whole conversation
  // back.
  constexpr auto kHuge = std::numeric_limits<std::uint64_t>::max();
  // From the cases: the allowance is twice the budget in bytes, system messages use up their size,
  // and every other message costs its size plus 200. So usr(100) costs 300 and fits a budget of
  // 150 but not 149. With sys(2), budget 151 gives 302 - 2 = 300, which fits; sys(3) leaves 299,
  // which does not. An image-only user message has size 0 and costs 200.
  const Case cases[] = {
      // 600 bytes - 16 system = 584; 150+200 = 350 fits, +50+200 = 600 does not.
      {"worked example", {sys(16), usr(100), asst(50), usr(150)}, 300, {0, 3}},
      {"empty conversation", {}, 1000, {}},
      {"budget 0 keeps the system messages", {sys(10), usr(0), asst(0)}, 0, {0}},
      {"budget 0 without system is empty", {usr(0)}, 0, {}},
      {"cost equal to the allowance is kept", {usr(100)}, 150, {0}},
      {"one byte over the allowance is dropped", {usr(100)}, 149, {}},
      {"system size only, without overhead", {sys(2), usr(100)}, 151, {0, 1}},
      {"system size counts against the allowance", {sys(3), usr(100)}, 151, {0}},
      {"system messages larger than the budget", {sys(500), usr(1)}, 10, {0}},
      {"leading assistant turn dropped", {asst(1), usr(1), asst(1)}, 10000, {1, 2}},
      {"no user turn keeps only the system message", {sys(5), asst(5)}, 10000, {0}},
      {"no user turn and no system message is empty", {asst(1), tool(1)}, 10000, {}},
      {"system message in the middle moves to the front",
       {usr(1, 'x'), sys(1), asst(1), usr(1, 'y')},
       10000,
       {1, 0, 2, 3}},
      // The big middle message stops the walk: the small oldest one is not kept.
      {"walk stops at the first message that does not fit",
       {usr(1, 'o'), usr(5000, 'b'), asst(10), usr(10, 'n')},
       500,
       {3}},
      {"trimmed run starts at its first user turn",
       {usr(5000), asst(1), tool(1), usr(1, 'k'), asst(1, 'l')},
       600,
       {3, 4}},
      {"image-only user message costs 200", {image_only_user()}, 100, {0}},
      {"image-only user message over a 199-byte allowance", {image_only_user()}, 99, {}},
      {"budget too large to double keeps everything", {sys(1), usr(1), asst(1)}, kHuge, {0, 1, 2}},
  };
  // In the trimmed-run case, budget 600 gives 1200 bytes. Walking back from the end: 201, 402,
  // 603, 804, then usr(5000) costs 5200 and stops the walk. The run {1,2,3,4} is then cut to begin
  // at the user turn 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of the input, so the test can confirm afterwards that truncation did not change it.
    const std::vector<ChatMessage> before = c.messages;
    const std::vector<ChatMessage> got = truncate_for_local(c.messages, c.budget_tokens);
    std::vector<ChatMessage> want;
    for (std::size_t i : c.kept) want.push_back(c.messages[i]);
    EXPECT_EQ(got, want);
    EXPECT_EQ(c.messages, before);
  }
}

TEST(TruncateForLocal, SizeIsTheUtf8LengthOfTheTextContent) {
  ChatMessage accented;
  accented.role = MessageRole::User;
  // The bytes encode a 2-byte and a 3-byte UTF-8 character plus "a", so the size is 2 + 3 + 1 = 6
  // bytes, not 3 characters.
  accented.content =
      "\xC3\xA9\xE2\x82\xAC"
      "a";  // é € a
  EXPECT_EQ(message_size(accented), 6u);
  // 6 + 200 = 206 bytes: fits 103 tokens, not 102.
  EXPECT_EQ(truncate_for_local(std::vector{accented}, 103).size(), 1u);
  EXPECT_TRUE(truncate_for_local(std::vector{accented}, 102).empty());

  ChatMessage parts;
  // The image part and the empty text part add nothing, and the remaining texts are joined by a
  // blank line, which gives the 6 bytes checked below.
  parts.content = std::vector<ContentPart>{
      ContentPart::text_part("ab"), ContentPart::image_part(ImageUrl{"u", "high"}),
      ContentPart::text_part(""), ContentPart::text_part("cd")};
  EXPECT_EQ(message_size(parts), parts.content.text_content().size());
  EXPECT_EQ(message_size(parts), 6u);  // "ab\n\ncd"
  EXPECT_EQ(message_size(image_only_user()), 0u);
  // An empty part list has size 0.
  parts.content = std::vector<ContentPart>{};
  EXPECT_EQ(message_size(parts), 0u);
}

TEST(TruncateForLocal, CopiesAreDeepAndKeepEveryField) {
  ChatMessage m = usr(3);
  m.name = "dev";
  m.tool_call_id = "call_1";
  // Name, tool call id and tool calls are set so that the equality check covers every field and
  // not only role and content.
  m.tool_calls = std::vector<ToolCall>{{"id", "function", {"ls", "{}"}}};
  std::vector<ChatMessage> messages{m};
  std::vector<ChatMessage> got = truncate_for_local(messages, 1000);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], m);
  // Changing the result's text must leave the caller's message untouched.
  got[0].content.text() = "changed";
  EXPECT_EQ(messages[0], m);
}

TEST(ModifiedModelName, IsTheSameNameByteForByte) {
  // Covers the empty name, plain ASCII, and non-ASCII bytes with a tab.
  for (std::string_view name : {"", "gpt-4o", "Qwen2 VL \xC3\xA9\t"}) {
    EXPECT_EQ(modified_model_name(name), name);
  }
}

TEST(ErrorChain, JoinsTheCausesWithAnArrow) {
  // The two trailing flags do not appear in the chain text.
  const HttpError b_c{HttpError::Kind::Connect, "A", {"B", "C"}, true, false};
  EXPECT_EQ(error_chain(HttpError{HttpError::Kind::Request, "A", {"B"}}), "A \xE2\x86\x92 B");
  EXPECT_EQ(error_chain(b_c), "A \xE2\x86\x92 B \xE2\x86\x92 C");
  EXPECT_EQ(error_chain(HttpError{HttpError::Kind::Body, "A", {}}), "A");

  // upstream_error formats its arguments fmt-style, and the chain adds an "Upstream error: "
  // prefix.
  EXPECT_EQ(error_chain(upstream_error("Failed to call upstream: {}", "x")),
            "Upstream error: Failed to call upstream: x");
  EXPECT_EQ(error_chain(Error(b_c)),
            "HTTP request error: A \xE2\x86\x92 A \xE2\x86\x92 B \xE2\x86\x92 C");
}

}  // namespace
}  // namespace ostrel::server
