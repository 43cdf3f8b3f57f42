/*
 * Tests usage_of_line, which takes prompt and completion token counts from a single
 * server-sent-events line, and SseLineScanner, which splits fed chunks into lines and reports each
 * line's usage through a callback. The scanner buffers an unfinished line until a later chunk
 * brings its line feed. A remainder longer than kMaxRemainder is discarded rather than kept.
 */
#include "server/sse_scanner.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::server {
namespace {

// From the table: the prefix must be exactly lowercase "data: "; extra spaces after it and a
// trailing CR are allowed. The rest must be a whole JSON object whose usage holds both counts as
// non-negative integers that fit in 64 bits. Both counts zero reports nothing. Trailing text, an
// array, invalid UTF-8 and "[DONE]" are rejected, and escaped key names are decoded before
// matching.
TEST(UsageOfLineTest, OnlyDataLinesWithTwoCountsBook) {
  struct Case {
    std::string_view line;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;
  };
  const Case cases[] = {
      {R"(data: {"usage":{"prompt_tokens":10,"completion_tokens":5}})", {{10, 5}}},
      {"data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\r", {{10, 5}}},
      {R"(data:{"usage":{"prompt_tokens":10,"completion_tokens":5}})", std::nullopt},
      {R"(Data: {"usage":{"prompt_tokens":10,"completion_tokens":5}})", std::nullopt},
      {R"(data:  {"usage":{"prompt_tokens":10,"completion_tokens":5}})", {{10, 5}}},
      {"data: [DONE]", std::nullopt},
      {"data: [DONE] ", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":1}})", {{0, 1}}},
      {R"(data: {"usage":{"prompt_tokens":7,"completion_tokens":null}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":7.0,"completion_tokens":1}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":-7,"completion_tokens":1}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":7}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2}} trailing)", std::nullopt},
      {R"(data: {"\u0075sage":{"prompt_tokens":1,"completion_tokens":2}})", {{1, 2}}},
      {R"(data: {"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":2}})",
       {{18446744073709551615ull, 2}}},
      {R"(data: {"usage":{"prompt_tokens":18446744073709551616,"completion_tokens":2}})",
       std::nullopt},
      {R"(data: [{"usage":{"prompt_tokens":1,"completion_tokens":2}}])", std::nullopt},
      {"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"x\":\"\xc3\x28\"}",
       std::nullopt},
      {": comment usage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = usage_of_line(c.line);
    ASSERT_EQ(got.has_value(), c.usage.has_value());
    if (got) {
      EXPECT_EQ(got->prompt_tokens, c.usage->first);
      EXPECT_EQ(got->completion_tokens, c.usage->second);
    }
  }
}

// Feeds each chunk in order and collects the reported counts as pairs in the order they arrive.
std::vector<std::pair<std::uint64_t, std::uint64_t>> scan(const std::vector<std::string_view>& chunks,
                                                          SseLineScanner& scanner) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> booked;
  for (auto chunk : chunks)
    scanner.feed(chunk, [&](const UsageCounts& u) {
      booked.emplace_back(u.prompt_tokens, u.completion_tokens);
    });
  return booked;
}

TEST(SseLineScannerTest, SplitAtEveryOffsetBooksTheSame) {
  // Mixes LF and CRLF endings, plus lines that carry no usage, which must be skipped; the stream
  // ends with a line feed, so nothing stays buffered.
  const std::string stream =
      "data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n"
      "event: x\r\n"
      "data: {\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5}}\r\n\r\n"
      "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\n"
      "data: [DONE]\n\n";
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{10, 5}, {1, 2}};
  // Each pair of cut points splits the stream into three pieces, some possibly empty. b steps by 7
  // to keep the run count near length squared over 14.
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); b += 7) {
      SCOPED_TRACE(testing::Message() << a << "," << b);
      SseLineScanner scanner;
      const std::string_view s(stream);
      EXPECT_EQ(scan({s.substr(0, a), s.substr(a, b - a), s.substr(b)}, scanner), expected);
      EXPECT_EQ(scanner.buffered(), 0u);
    }
  }
}

TEST(SseLineScannerTest, AnUnfinishedLineWaitsForItsLineFeed) {
  SseLineScanner scanner;
  const std::string line = R"(data: {"usage":{"prompt_tokens":10,"completion_tokens":5}})";
  // Without a line feed nothing is reported, and the whole line is held in the buffer.
  EXPECT_TRUE(scan({line}, scanner).empty());
  EXPECT_EQ(scanner.buffered(), line.size());
  EXPECT_EQ(scan({"\n"}, scanner).size(), 1u);
}

TEST(SseLineScannerTest, RemainderLimitIs64KiB) {
  const std::string usage = R"(data: {"usage":{"prompt_tokens":10,"completion_tokens":5}})";
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    // A remainder of exactly the limit is kept and its line booked when it ends.
    std::string line = usage;
    // The pad key goes before the final brace, and the filler goes between its two quotes, so the
    // line stays valid JSON with the same usage.
    line.insert(line.size() - 1, ",\"pad\":\"\"");
    const std::size_t pad = SseLineScanner::kMaxRemainder + extra - line.size();
    line.insert(line.size() - 2, std::string(pad, 'p'));
    ASSERT_EQ(line.size(), SseLineScanner::kMaxRemainder + extra);
    SseLineScanner scanner;
    // Fed in two pieces, so the limit applies to what is joined, too.
    EXPECT_TRUE(scan({std::string_view(line).substr(0, 100), std::string_view(line).substr(100)},
                     scanner)
                    .empty());
    // At exactly the limit the line is kept and reported when its line feed arrives; one byte more
    // and it is dropped, so the later line feed reports nothing.
    EXPECT_EQ(scanner.buffered(), extra ? 0u : line.size());
    EXPECT_EQ(scan({"\n"}, scanner).size(), extra ? 0u : 1u);
  }
}

}  // namespace
}  // namespace ostrel::server
