/*
 * Pushes chat-completion request bodies to the parser's limits: deep nesting, strings of about 2
 * MiB, huge values quoted in errors, cut bodies, malformed bytes and use from several threads.
 * Accepted bodies are written back with to_json and must equal the input byte for byte, so nothing
 * may be lost or reformatted. Refusals are checked through the error's kind or its rejection text.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "types/chat_json.hpp"

namespace ostrel {
namespace {

// Splices `parameters` unescaped as the only tool's parameters value, so any JSON can sit a few
// levels inside the request.
std::string with_parameters(std::string_view parameters) {
  return std::string(R"({"model":"m","messages":[],"tools":[{"type":"function","function":)")
      .append(R"({"name":"f","description":"d","parameters":)")
      .append(parameters)
      .append("}}]}");
}

// Splices `json_string` raw as the first message's content, so it must carry its own quotes.
std::string with_content(std::string_view json_string) {
  return std::string(R"({"model":"m","messages":[{"role":"user","content":)")
      .append(json_string)
      .append("}]}");
}

// nested_arrays(3) gives [[[]]] and nested_objects(2) gives {"a":{"a":1}}.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// 1000 levels inside the parameters value must parse and round-trip, while 1100 arrays or 100000
// objects must be refused with the nesting message. The exact limit is not pinned here.
TEST(BadInput, DeepNestingIsKeptUpToTheLimitAndRefusedBeyond) {
  for (const auto& parameters : {nested_arrays(1000), nested_objects(1000)}) {
    const std::string body = with_parameters(parameters);
    auto r = parse_chat_completion_request(body);
    ASSERT_TRUE(r) << r.error().detail();
    EXPECT_EQ(to_json(*r), body);
  }
  for (const auto& parameters : {nested_arrays(1100), nested_objects(100000)}) {
    auto r = parse_chat_completion_request(with_parameters(parameters));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rejection_text(),
              "Failed to parse the request body as JSON: nesting too deep");
  }
}

TEST(BadInput, TwoMebibyteStringsRoundTrip) {
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s = "\"";
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s + "\"";
  };
  struct Case {
    const char* name;
    std::string json_string;  // as written in the body
    std::size_t decoded_size;
  };
  // "only escapes" writes 2 bytes per \n and decodes to 1 byte each; "multi-byte text" keeps all 3
  // bytes of each unit, so 600000 units give 1800000 bytes.
  const std::vector<Case> cases = {
      {"plain text", repeat("x", 2 * 1024 * 1024 - 100), 2 * 1024 * 1024 - 100},
      {"only escapes", repeat("\\n", 1024 * 1024), 1024 * 1024},
      {"multi-byte text", repeat("\xE2\x82\xAC", 600000), 1800000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = with_content(c.json_string);
    auto r = parse_chat_completion_request(body);
    ASSERT_TRUE(r) << r.error().detail();
    EXPECT_EQ(r->messages.at(0).content.text().size(), c.decoded_size);
    EXPECT_EQ(to_json(*r), body);
  }
}

TEST(BadInput, QuotedValuesInErrorsAreClipped) {
  const std::string huge(2 * 1024 * 1024, 'x');
  auto r = parse_chat_completion_request(R"({"model":"m","messages":[],"temperature":")" + huge +
                                         R"("})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(), R"(temperature: invalid type: string ")" + std::string(128, 'x') +
                                    R"(...", expected f32)");

  // A clip never splits a UTF-8 sequence.
  std::string euros;
  // Each unit is three bytes, so a cut at 128 bytes would fall inside the 43rd unit. The expected
  // text keeps 126 bytes, the last whole sequence before the cut.
  for (int i = 0; i < 100; ++i) euros += "\xE2\x82\xAC";
  auto e = parse_chat_completion_request(R"({"model":"m","messages":[{"role":")" + euros +
                                         R"(","content":""}]})");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("`" + euros.substr(0, 126) + "...`"), std::string::npos)
      << e.error().message;
}

// A large body is parsed first so that any buffer kept between calls holds its bytes. Every strict
// prefix of a small body, including the empty one, must then fail as syntax and not be completed
// from leftovers.
TEST(BadInput, ReusedBuffersNeverLeakIntoTheNextBody) {
  const std::string big = with_content("\"" + std::string(100000, 'y') + "\"");
  const std::string small = R"({"model":"m","messages":[]})";
  ASSERT_TRUE(parse_chat_completion_request(big));
  ASSERT_TRUE(parse_chat_completion_request(small));
  // The cut body must not be completed by bytes of an earlier one.
  for (std::size_t n = 0; n < small.size(); ++n) {
    SCOPED_TRACE(n);
    auto r = parse_chat_completion_request(std::string_view(small).substr(0, n));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_syntax());
  }
  auto cut_big = parse_chat_completion_request(std::string_view(big).substr(0, big.size() - 1));
  ASSERT_FALSE(cut_big);
  EXPECT_TRUE(cut_big.error().is_syntax());
}

TEST(BadInput, OddBytesAreRefusedAsSyntax) {
  // The first two bodies are built with an explicit length of 28 so that the embedded NUL stays in
  // the string. Every case must be a Syntax error, not a Data error.
  const std::vector<std::string> cases = {
      std::string("{\"model\":\"m\",\"messages\":[]}\0", 28),
      std::string("{\"model\":\"m\0\",\"messages\":[]}", 28),
      "\xEF\xBB\xBF\xEF\xBB\xBF{\"model\":\"m\",\"messages\":[]}",
      "{\"model\":\"m\",\"messages\":[],\"x\":1.}",
      "{\"model\":\"m\",\"messages\":[],\"x\":-}",
      "{\"model\":\"m\",\"messages\":[],\"x\":\"\\u12\"}",
      "{\"model\":\"m\",\"messages\":[],\"x\":\"\\ud83d\\u00e9\"}",
      "{\"model\":\"m\",\"messages\":[],\"x\":\"\\ude00\\ud83d\"}",
      "{'model':'m','messages':[]}",
      "\xF4\x90\x80\x80",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(testing::PrintToString(body));
    auto r = parse_chat_completion_request(body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_syntax()) << r.error().detail();
  }
}

TEST(BadInput, ParsersOnSeveralThreadsAreIndependent) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  // Each of four threads parses its own model name with 1000, 2000, 3000 or 4000 content bytes,
  // 200 times. Wrong results are counted in that thread's own slot, so no lock is needed.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string model = "model-" + std::to_string(t);
      const std::string body = R"({"model":")" + model +
                               R"(","messages":[{"role":"user","content":")" +
                               std::string(1000 * (t + 1), 'a') + R"("}]})";
      for (int i = 0; i < 200; ++i) {
        auto r = parse_chat_completion_request(body);
        if (!r || r->model != model || to_json(*r) != body) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace ostrel
