/*
 * Tests the JSON writer for chat completion requests by parsing request text and writing it back.
 * Compact input already in the writer's key order must come back byte for byte, and every other
 * input must reach one normal form that a second pass leaves unchanged. A brute-force loop checks
 * string escaping against a simple per-byte reference. A final test builds requests in code to
 * cover values the parser never yields and appending to an existing buffer.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "types/chat_json.hpp"

namespace ostrel {
namespace {

// Parses and re-serialises one body. gtest evaluates the streamed message only when the check
// fails, so r.error() is read only after a failed parse. That case returns an empty string, which
// then mismatches any expected body.
std::string reread_and_write(std::string_view body) {
  auto r = parse_chat_completion_request(body);
  EXPECT_TRUE(r) << r.error().detail();
  return r ? to_json(*r) : std::string();
}

// Compact requests in declared key order come back byte for byte.
TEST(WriteRequest, CompactDeclaredOrderRoundTripsExactly) {
  // The cases cover the largest unsigned 32-bit max_tokens, an empty stop string, mixed text and
  // image parts, tool calls with escaped JSON arguments, and tool parameters with extreme
  // integers, mixed enum values and a repeated required key that the raw parameters keep as
  // written.
  const std::vector<std::string> cases = {
      R"({"model":"m","messages":[]})",
      R"({"model":"gpt-4o","messages":[{"role":"system","content":"You are terse."},)"
      R"({"role":"user","content":"hi"}],"temperature":0.7,"top_p":0.95,"max_tokens":4294967295,)"
      R"("stream":true,"stream_options":{"include_usage":true},"stop":["END",""]})",
      R"({"model":"m","messages":[],"temperature":1.0,"top_p":0.0,"max_tokens":0,"stream":false,)"
      R"("stream_options":{"include_usage":false}})",
      R"({"model":"m","messages":[],"temperature":0.2,"top_p":0.1})",
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
      R"({"type":"image_url","image_url":{"url":"http://x/y.png","detail":"high"}},)"
      R"({"type":"text","text":"b"}]},{"role":"user","content":[]}]})",
      R"({"model":"m","messages":[{"role":"assistant","content":"","name":"bot",)"
      R"("tool_calls":[{"id":"call_1","type":"function","function":{"name":"read_file",)"
      R"("arguments":"{\"path\": \"src/main.rs\"}"}}]},)"
      R"({"role":"tool","content":"fn main() {}","tool_call_id":"call_1"}]})",
      R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
      R"("description":"","parameters":{"type":"object","properties":{"n":{"type":"integer",)"
      R"("minimum":-9223372036854775808,"maximum":18446744073709551615,"default":0.5},)"
      R"("x":{"type":"number","default":1.0,"enum":[null,true,false,-2.5e-9,[],{}]}},)"
      R"("required":["n"],"required":[]}}},{"type":"function","function":{"name":"g",)"
      R"("description":"d","parameters":null}}],"tool_choice":"auto"})",
      R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})",
      // Escapes as our writer writes them; other bytes, non-ASCII included, raw.
      "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":"
      "\"q\\\" b\\\\ n\\n r\\r t\\t b\\b f\\f c\\u0001\\u001f del\x7f \xC3\xA9\xF0\x9F\x98\x80 "
      "/\"}]}",
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(reread_and_write(body), body);
  }
}

// Everything else is written in the one form; writing that form again is stable.
TEST(WriteRequest, OtherFormsAreNormalisedStably) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The float cases show values held as 32-bit floats: 0.123456789012 rounds to 0.12345679 and
  // 1e-50 underflows to 0.0. The parameters case shows that raw JSON is renormalised too, with 1e2
  // becoming 100.0 and -0 becoming 0.
  const std::vector<Case> cases = {
      {"keys reordered, whitespace dropped, unknown keys gone",
       R"({ "stream": true, "n": 2, "messages": [ ], "model": "m", "user": "u" })",
       R"({"model":"m","messages":[],"stream":true})"},
      {"null optionals left out",
       R"({"model":"m","messages":[{"role":"user","content":"x","name":null}],"stop":null})",
       R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
      {"integral floats keep a fraction",
       R"({"model":"m","messages":[],"temperature":1,"top_p":0})",
       R"({"model":"m","messages":[],"temperature":1.0,"top_p":0.0})"},
      {"floats as shortest 32-bit text",
       R"({"model":"m","messages":[],"temperature":0.70,"top_p":7e-1})",
       R"({"model":"m","messages":[],"temperature":0.7,"top_p":0.7})"},
      {"float precision is 32 bits",
       R"({"model":"m","messages":[],"temperature":0.123456789012,"top_p":1e-50})",
       R"({"model":"m","messages":[],"temperature":0.12345679,"top_p":0.0})"},
      {"large floats in exponent form", R"({"model":"m","messages":[],"temperature":3.4e38})",
       R"({"model":"m","messages":[],"temperature":3.4e+38})"},
      {"escapes normalised",
       R"({"model":"\u006d\/","messages":[{"role":"user","content":"\u00e9\u001F\u007f"}]})",
       "{\"model\":\"m/\",\"messages\":[{\"role\":\"user\",\"content\":\"\xC3\xA9\\u001f\x7f\"}]}"},
      {"part keys in declared order",
       R"({"model":"m","messages":[{"content":[{"text":"a","type":"text"},)"
       R"({"image_url":{"detail":"low","url":"u"},"type":"image_url"}],"role":"user"}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},)"
       R"({"type":"image_url","image_url":{"url":"u","detail":"low"}}]}]})"},
      {"parameters: whitespace and number forms",
       R"({"model":"m","messages":[],"tools":[{"function":{"parameters": { "a" : [ 1e2, 2.50, -0,)"
       R"( 1E-7, 0.000025, 12345678901234567890123.0 ] , "\u0062" : "\/" },"description":"",)"
       R"("name":"f"},"type":"function"}]})",
       R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f",)"
       R"("description":"","parameters":{"a":[100.0,2.5,0,1e-7,2.5e-5,1.2345678901234568e+22],)"
       R"("b":"/"}}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = reread_and_write(c.input);
    EXPECT_EQ(once, c.expected);
    // Writing the normal form again must not change it, so the output is a fixed point of parse
    // then write.
    EXPECT_EQ(reread_and_write(once), once);
  }
}

// Escaping is checked against a byte-by-byte reference for every ASCII byte at
// every position of a string, around multi-byte text, since clean runs are
// skipped several bytes at a time.
TEST(WriteRequest, EveryByteIsEscapedAtEveryPosition) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += ch;
          }
      }
    }
    return out + "\"";
  };
  // The 23-byte filler holds a two-byte and a four-byte sequence, so insertion points fall before,
  // inside and after multi-byte text. An insert inside a sequence splits it, and the writer must
  // still copy those bytes raw.
  const std::string filler =
      "abc\xC3\xA9"
      "defgh\xF0\x9F\x98\x80"
      "ijklmnopq";
  for (int byte = 0; byte < 0x80; ++byte) {
    for (std::size_t pos = 0; pos <= filler.size(); ++pos) {
      std::string text = filler;
      text.insert(pos, 1, static_cast<char>(byte));
      // Each insertion is checked at two lengths: one ending right after the inserted byte, so it
      // is the last byte written, and the whole text, so it sits mid-run.
      for (const std::size_t len : {pos + 1, text.size()}) {
        const std::string s = text.substr(0, len);
        const ChatCompletionRequest r{.model = s};
        // ASSERT stops at the first mismatch rather than repeating one fault across all 6144
        // checks.
        ASSERT_EQ(to_json(r), R"({"model":)" + reference(s) + R"(,"messages":[]})")
            << "byte " << byte << " at " << pos << " of " << len;
      }
    }
  }
}

// Builds a request in code to carry values no parsed body yields. NaN and infinite floats are
// written as null, an image part without detail drops the detail key, and raw parameters are
// written as null whether their text is empty or default.
TEST(WriteRequest, RecordsBuiltInCode) {
  ChatCompletionRequest r{.model = "m"};
  r.messages.push_back({.role = MessageRole::User,
                        .content = MessageContent({ContentPart::image_part({"u", std::nullopt})})});
  r.temperature = std::numeric_limits<float>::quiet_NaN();
  r.top_p = std::numeric_limits<float>::infinity();
  r.tools =
      std::vector<Tool>{{"function", {"f", "d", RawJson{""}}}, {"function", {"g", "d", RawJson{}}}};
  EXPECT_EQ(to_json(r),
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url",)"
            R"("image_url":{"url":"u"}}]}],"temperature":null,"top_p":null,"tools":[)"
            R"({"type":"function","function":{"name":"f","description":"d","parameters":null}},)"
            R"({"type":"function","function":{"name":"g","description":"d","parameters":null}}]})");

  // write_json appends after the existing content rather than replacing it.
  std::string out = "prefix:";
  write_json(out, ChatMessage{.role = MessageRole::Tool, .content = "ok", .tool_call_id = "c"});
  EXPECT_EQ(out, R"(prefix:{"role":"tool","content":"ok","tool_call_id":"c"})");
}

}  // namespace
}  // namespace ostrel
