/*
 * Pins the exact error kind and detail text the chat-completion parser gives for bad requests and
 * responses, and what it builds from accepted forms. Syntax means the bytes are not one
 * well-formed JSON document; Data means the JSON is well formed but does not fit the record. Data
 * details begin with the dotted, indexed path of the offending value, and quoted values are
 * clipped. Helpers splice one fragment into an otherwise valid body, so each case changes just one
 * thing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "types/chat_json.hpp"

namespace ostrel {
namespace {

using Kind = ParseError::Kind;

// A valid request with `extra` members appended at the top level.
std::string body(std::string_view extra) {
  // With an empty `extra` no comma is written, so body("") is itself a valid request that later
  // cases extend with trailing bytes.
  std::string out = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";
  if (!extra.empty()) out.append(",").append(extra);
  return out + "}";
}

// A valid request whose second message (messages[1]) is `message`.
std::string with_message(std::string_view message) {
  // The first message stays valid, so every error from these bodies carries index 1 in its path.
  return std::string(R"({"model":"m","messages":[{"role":"user","content":"hi"},)")
      .append(message)
      .append("]}");
}

// A valid request whose only tool (tools[0]) is `tool`.
std::string with_tool(std::string_view tool) {
  // Built on body, so the request also keeps its one valid message.
  return body(std::string(R"("tools":[)").append(tool).append("]"));
}

// An expected failure: a name for SCOPED_TRACE, the raw body, the error kind and the detail text
// without the rejection prefix.
struct ErrorCase {
  const char* name;
  std::string input;
  Kind kind;
  std::string detail;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_chat_completion_request(c.input);
    // The streamed to_json runs only when the assertion fails, that is when a request was built,
    // so *r is read only when it exists. A stray success stops the remaining cases of that call.
    ASSERT_FALSE(r) << to_json(*r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

// Empty and whitespace-only bodies get their own detail. Structural faults such as an unclosed
// object, trailing bytes, a second document, a trailing comma or NaN share "syntax error or
// trailing content". Bad literals and bad bytes fail even under keys the record ignores, such as
// "extra" and "user", so the whole document is checked, not only known fields.
TEST(ReadRequest, MalformedJsonIsASyntaxError) {
  // 1e400 overflows a double and 100000000000000000000 exceeds 64 bits, so both fail as Syntax.
  // Numbers that are valid JSON but do not fit a field's type are Data errors in later tests.
  expect_errors({
      {"empty body", "", Kind::Syntax, "the body is empty"},
      {"only whitespace", " \n", Kind::Syntax, "the body is empty"},
      {"unclosed object", R"({"model":"m","messages":[])", Kind::Syntax,
       "syntax error or trailing content"},
      {"trailing content", body("") + " x", Kind::Syntax, "syntax error or trailing content"},
      {"second document", body("") + "{}", Kind::Syntax, "syntax error or trailing content"},
      {"trailing comma", R"({"model":"m","messages":[],})", Kind::Syntax,
       "syntax error or trailing content"},
      {"bad literal under an unknown key", body(R"("extra":{"a":tru})"), Kind::Syntax,
       "invalid literal"},
      {"invalid UTF-8 in a value", body("\"user\":\"\xff\""), Kind::Syntax, "invalid UTF-8"},
      {"invalid UTF-8 in a key", body("\"\xc0\xaf\":1"), Kind::Syntax, "invalid UTF-8"},
      {"UTF-8 encoded surrogate", body("\"user\":\"\xed\xa0\x80\""), Kind::Syntax, "invalid UTF-8"},
      {"truncated UTF-8 sequence", body("\"user\":\"\xe2\x82\""), Kind::Syntax, "invalid UTF-8"},
      {"lone high surrogate escape", body(R"("user":"\ud800")"), Kind::Syntax,
       "invalid string: bad escape or unpaired surrogate"},
      {"lone low surrogate escape", body(R"("user":"\udc00")"), Kind::Syntax,
       "invalid string: bad escape or unpaired surrogate"},
      {"high surrogate before a letter", body(R"("user":"\ud800\u0041")"), Kind::Syntax,
       "invalid string: bad escape or unpaired surrogate"},
      {"unknown escape", body(R"("user":"\q")"), Kind::Syntax,
       "invalid string: bad escape or unpaired surrogate"},
      {"raw control character in a string", body("\"user\":\"a\x01z\""), Kind::Syntax,
       "control character in a string"},
      {"number out of double range", body(R"("temperature":1e400)"), Kind::Syntax,
       "invalid number or number out of range"},
      {"integer beyond 64 bits", body(R"("max_tokens":100000000000000000000)"), Kind::Syntax,
       "invalid number or number out of range"},
      {"leading zero", body(R"("max_tokens":01)"), Kind::Syntax,
       "invalid number or number out of range"},
      {"NaN literal", body(R"("temperature":NaN)"), Kind::Syntax,
       "syntax error or trailing content"},
      {"nesting beyond the limit",
       body("\"extra\":" + std::string(5000, '[') + std::string(5000, ']')), Kind::Syntax,
       "nesting too deep"},
  });
}

// A well-formed document of the wrong shape is a Data error naming the expected struct. A field's
// own errors are prefixed with its name and a colon, while missing and duplicate fields at the top
// have no prefix. A repeated key is refused even when its first value is null.
TEST(ReadRequest, TopLevelMismatchesAreDataErrors) {
  expect_errors({
      {"array", "[]", Kind::Data, "invalid type: sequence, expected struct ChatCompletionRequest"},
      {"string", R"("hi")", Kind::Data,
       R"(invalid type: string "hi", expected struct ChatCompletionRequest)"},
      {"null", "null", Kind::Data, "invalid type: null, expected struct ChatCompletionRequest"},
      {"empty object", "{}", Kind::Data, "missing field `model`"},
      {"no messages", R"({"model":"m"})", Kind::Data, "missing field `messages`"},
      {"no model", R"({"messages":[]})", Kind::Data, "missing field `model`"},
      {"model not a string", R"({"model":5,"messages":[]})", Kind::Data,
       "model: invalid type: integer `5`, expected a string"},
      {"model null", R"({"model":null,"messages":[]})", Kind::Data,
       "model: invalid type: null, expected a string"},
      {"repeated model", R"({"model":"a","messages":[],"model":"b"})", Kind::Data,
       "duplicate field `model`"},
      {"repeated optional, first null", body(R"("temperature":null,"temperature":1)"), Kind::Data,
       "duplicate field `temperature`"},
      {"messages an object", R"({"model":"m","messages":{}})", Kind::Data,
       "messages: invalid type: map, expected a sequence"},
      {"messages null", R"({"model":"m","messages":null})", Kind::Data,
       "messages: invalid type: null, expected a sequence"},
  });
}

// Faults inside messages[1] get that prefix, extended by .role, .content, .name or
// .tool_calls[0].function as deep as the offending value. Roles match the four names
// case-sensitively, and an unknown role over 128 bytes is clipped to 128 plus "...". A missing
// content is "missing field", but any fault within a present content (null, a number, an object,
// an unknown or incomplete part, a repeated key in a part) gives the same untagged-enum detail,
// ending the path at content.
TEST(ReadRequest, MessageMismatchesNameTheirPath) {
  expect_errors({
      {"message not an object", with_message("5"), Kind::Data,
       "messages[1]: invalid type: integer `5`, expected struct ChatMessage"},
      {"message as an array", with_message(R"(["user","hi"])"), Kind::Data,
       "messages[1]: invalid type: sequence, expected struct ChatMessage"},
      {"capitalised role", with_message(R"({"role":"User","content":"x"})"), Kind::Data,
       "messages[1].role: unknown variant `User`, expected one of `system`, `user`, "
       "`assistant`, `tool`"},
      {"unknown role", with_message(R"({"role":"developer","content":"x"})"), Kind::Data,
       "messages[1].role: unknown variant `developer`, expected one of `system`, `user`, "
       "`assistant`, `tool`"},
      {"long unknown role is clipped",
       with_message(R"({"role":")" + std::string(300, 'r') + R"(","content":"x"})"), Kind::Data,
       "messages[1].role: unknown variant `" + std::string(128, 'r') +
           "...`, expected one of `system`, `user`, `assistant`, `tool`"},
      {"role not a string", with_message(R"({"role":1,"content":"x"})"), Kind::Data,
       "messages[1].role: invalid type: integer `1`, expected enum MessageRole"},
      {"role missing", with_message(R"({"content":"x"})"), Kind::Data,
       "messages[1]: missing field `role`"},
      {"role repeated", with_message(R"({"role":"user","content":"x","role":"user"})"), Kind::Data,
       "messages[1]: duplicate field `role`"},
      {"content missing", with_message(R"({"role":"assistant"})"), Kind::Data,
       "messages[1]: missing field `content`"},
      {"content null", with_message(R"({"role":"assistant","content":null})"), Kind::Data,
       "messages[1].content: data did not match any variant of untagged enum MessageContent"},
      {"content a number", with_message(R"({"role":"user","content":5})"), Kind::Data,
       "messages[1].content: data did not match any variant of untagged enum MessageContent"},
      {"content an object", with_message(R"({"role":"user","content":{"type":"text"}})"),
       Kind::Data,
       "messages[1].content: data did not match any variant of untagged enum MessageContent"},
      {"part of unknown type",
       with_message(R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"video"}]})"),
       Kind::Data,
       "messages[1].content: data did not match any variant of untagged enum MessageContent"},
      {"part without type", with_message(R"({"role":"user","content":[{"text":"a"}]})"), Kind::Data,
       "messages[1].content: data did not match any variant of untagged enum MessageContent"},
      {"text part without text", with_message(R"({"role":"user","content":[{"type":"text"}]})"),
       Kind::Data,
       "messages[1].content: data did not match any variant of untagged enum MessageContent"},
      {"text part with repeated text",
       with_message(R"({"role":"user","content":[{"type":"text","text":"a","text":"b"}]})"),
       Kind::Data,
       "messages[1].content: data did not match any variant of untagged enum MessageContent"},
      {"part with repeated type",
       with_message(R"({"role":"user","content":[{"type":"text","type":"text","text":"a"}]})"),
       Kind::Data,
       "messages[1].content: data did not match any variant of untagged enum MessageContent"},
      {"image without url",
       with_message(R"({"role":"user","content":[{"type":"image_url","image_url":{}}]})"),
       Kind::Data,
       "messages[1].content: data did not match any variant of untagged enum MessageContent"},
      {"image with repeated url",
       with_message(
           R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"a","url":"b"}}]})"),
       Kind::Data,
       "messages[1].content: data did not match any variant of untagged enum MessageContent"},
      {"name not a string", with_message(R"({"role":"user","content":"x","name":5})"), Kind::Data,
       "messages[1].name: invalid type: integer `5`, expected a string"},
      {"tool call without function",
       with_message(
           R"({"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function"}]})"),
       Kind::Data, "messages[1].tool_calls[0]: missing field `function`"},
      {"tool call arguments as an object",
       with_message(R"({"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function",)"
                    R"("function":{"name":"f","arguments":{}}}]})"),
       Kind::Data,
       "messages[1].tool_calls[0].function.arguments: invalid type: map, expected a string"},
      {"tool call with repeated name",
       with_message(R"({"role":"assistant","content":"","tool_calls":[{"id":"c","type":"function",)"
                    R"("function":{"name":"f","arguments":"{}","name":"g"}}]})"),
       Kind::Data, "messages[1].tool_calls[0].function: duplicate field `name`"},
  });
}

// Numeric fields are range-checked after the type check: 1e39 is a valid double but beyond f32,
// and -1, 4294967296 and 18446744073709551615 fall outside u32, all reported as "invalid value". A
// number with a fraction or exponent is floating point even when whole, so 1.0 and 1e2 (shown as
// `100.0`) are "invalid type" for max_tokens. Strings are quoted with inner quotes escaped, while
// numbers and booleans appear in backticks.
TEST(ReadRequest, OptionalFieldMismatchesNameTheirPath) {
  // Tool functions need description and parameters present, though parameters may be null. stop
  // must be a list of strings, not a bare string. Every tool_choice fault gives one untagged-enum
  // detail.
  expect_errors({
      {"temperature as a string", body(R"("temperature":"0.7")"), Kind::Data,
       R"(temperature: invalid type: string "0.7", expected f32)"},
      {"quotes in a quoted string are escaped", body(R"("temperature":"a\"b")"), Kind::Data,
       R"(temperature: invalid type: string "a\"b", expected f32)"},
      {"temperature beyond the float range", body(R"("temperature":1e39)"), Kind::Data,
       "temperature: invalid value: floating point `1e+39`, expected f32"},
      {"top_p a boolean", body(R"("top_p":true)"), Kind::Data,
       "top_p: invalid type: boolean `true`, expected f32"},
      {"max_tokens negative", body(R"("max_tokens":-1)"), Kind::Data,
       "max_tokens: invalid value: integer `-1`, expected u32"},
      {"max_tokens one past u32", body(R"("max_tokens":4294967296)"), Kind::Data,
       "max_tokens: invalid value: integer `4294967296`, expected u32"},
      {"max_tokens beyond i64", body(R"("max_tokens":18446744073709551615)"), Kind::Data,
       "max_tokens: invalid value: integer `18446744073709551615`, expected u32"},
      {"max_tokens with a fraction", body(R"("max_tokens":1.0)"), Kind::Data,
       "max_tokens: invalid type: floating point `1.0`, expected u32"},
      {"max_tokens in exponent form", body(R"("max_tokens":1e2)"), Kind::Data,
       "max_tokens: invalid type: floating point `100.0`, expected u32"},
      {"max_tokens as a string", body(R"("max_tokens":"5")"), Kind::Data,
       R"(max_tokens: invalid type: string "5", expected u32)"},
      {"stream as a string", body(R"("stream":"true")"), Kind::Data,
       R"(stream: invalid type: string "true", expected a boolean)"},
      {"empty stream_options", body(R"("stream_options":{})"), Kind::Data,
       "stream_options: missing field `include_usage`"},
      {"include_usage null", body(R"("stream_options":{"include_usage":null})"), Kind::Data,
       "stream_options.include_usage: invalid type: null, expected a boolean"},
      {"stream_options a boolean", body(R"("stream_options":true)"), Kind::Data,
       "stream_options: invalid type: boolean `true`, expected struct StreamOptions"},
      {"tool without description",
       with_tool(R"({"type":"function","function":{"name":"f","parameters":{}}})"), Kind::Data,
       "tools[0].function: missing field `description`"},
      {"tool without parameters",
       with_tool(R"({"type":"function","function":{"name":"f","description":""}})"), Kind::Data,
       "tools[0].function: missing field `parameters`"},
      {"tool without function", with_tool(R"({"type":"function"})"), Kind::Data,
       "tools[0]: missing field `function`"},
      {"tool with repeated description",
       with_tool(R"({"type":"function","function":{"name":"f","description":"",)"
                 R"("parameters":{},"description":""}})"),
       Kind::Data, "tools[0].function: duplicate field `description`"},
      {"tool with repeated parameters",
       with_tool(R"({"type":"function","function":{"name":"f","description":"",)"
                 R"("parameters":{},"parameters":null}})"),
       Kind::Data, "tools[0].function: duplicate field `parameters`"},
      {"tools an object", body(R"("tools":{})"), Kind::Data,
       "tools: invalid type: map, expected a sequence"},
      {"tool_choice a number", body(R"("tool_choice":5)"), Kind::Data,
       "tool_choice: data did not match any variant of untagged enum ToolChoice"},
      {"tool_choice object without function", body(R"("tool_choice":{"type":"function"})"),
       Kind::Data, "tool_choice: data did not match any variant of untagged enum ToolChoice"},
      {"tool_choice function without name",
       body(R"("tool_choice":{"type":"function","function":{}})"), Kind::Data,
       "tool_choice: data did not match any variant of untagged enum ToolChoice"},
      {"tool_choice with repeated type",
       body(R"("tool_choice":{"type":"function","type":"function","function":{"name":"f"}})"),
       Kind::Data, "tool_choice: data did not match any variant of untagged enum ToolChoice"},
      {"stop as a bare string", body(R"("stop":"END")"), Kind::Data,
       R"(stop: invalid type: string "END", expected a sequence)"},
      {"stop with a number", body(R"("stop":["a",1])"), Kind::Data,
       "stop[1]: invalid type: integer `1`, expected a string"},
      {"stop repeated", body(R"("stop":["a"],"stop":["b"])"), Kind::Data, "duplicate field `stop`"},
  });
}

// An accepted case: the parsed request is handed to `check`, which makes its own expectations.
struct OkCase {
  const char* name;
  std::string input;
  std::function<void(const ChatCompletionRequest&)> check;
};

// Unknown keys are dropped even when repeated, while repeated known keys are refused above. A null
// optional is the same as an absent one. Content parts ignore keys that do not belong to their
// type, such as image_url on a text part.
TEST(ReadRequest, AcceptedForms) {
  const std::vector<OkCase> cases = {
      {"only model and messages, empty list", R"({"model":"m","messages":[]})",
       [](const ChatCompletionRequest& r) {
         EXPECT_EQ(r.model, "m");
         EXPECT_TRUE(r.messages.empty());
         // Comparing against a request with only the model set checks that every other field keeps
         // its default.
         EXPECT_EQ(r, (ChatCompletionRequest{.model = "m"}));
       }},
      {"keys in any order, whitespace anywhere",
       " {\n \"messages\" : [ ] ,\t\"stream\" : true , \"model\" : \"x\" }\r\n",
       [](const ChatCompletionRequest& r) {
         EXPECT_EQ(r.model, "x");
         EXPECT_EQ(r.stream, true);
       }},
      {"unknown keys are dropped, repeated or not",
       body(R"("n":1,"n":2,"user":{"deep":[1,{"x":null}]},"response_format":{"type":"json"})"),
       [](const ChatCompletionRequest& r) {
         EXPECT_EQ(r,
                   (ChatCompletionRequest{
                       .model = "m", .messages = {{.role = MessageRole::User, .content = "hi"}}}));
       }},
      {"null optionals are absent",
       body(R"("temperature":null,"top_p":null,"max_tokens":null,"stream":null,)"
            R"("stream_options":null,"tools":null,"tool_choice":null,"stop":null)"),
       [](const ChatCompletionRequest& r) {
         EXPECT_EQ(r,
                   (ChatCompletionRequest{
                       .model = "m", .messages = {{.role = MessageRole::User, .content = "hi"}}}));
       }},
      {"every role",
       R"({"model":"m","messages":[{"role":"system","content":"s"},)"
       R"({"role":"user","content":"u"},{"role":"assistant","content":""},)"
       R"({"role":"tool","content":"t","tool_call_id":"c1"}]})",
       [](const ChatCompletionRequest& r) {
         ASSERT_EQ(r.messages.size(), 4u);
         EXPECT_EQ(r.messages[0].role, MessageRole::System);
         EXPECT_EQ(r.messages[1].role, MessageRole::User);
         EXPECT_EQ(r.messages[2].role, MessageRole::Assistant);
         // Empty assistant content stays an empty text value and is not dropped.
         EXPECT_EQ(r.messages[2].content, MessageContent(""));
         EXPECT_EQ(r.messages[3].role, MessageRole::Tool);
         EXPECT_EQ(r.messages[3].tool_call_id, "c1");
       }},
      {"content parts",
       with_message(R"({"role":"user","content":[{"type":"text","text":"a"},)"
                    R"({"image_url":{"detail":"low","url":"http://i"},"type":"image_url"},)"
                    R"({"type":"text","text":"b","image_url":5,"extra":1}]})"),
       [](const ChatCompletionRequest& r) {
         const auto& c = r.messages.at(1).content;
         ASSERT_TRUE(c.is_parts());
         ASSERT_EQ(c.parts().size(), 3u);
         EXPECT_EQ(*c.parts()[0].text(), "a");
         // Keys inside image_url may come in any order, and detail is kept as the second field.
         EXPECT_EQ(*c.parts()[1].image_url(), (ImageUrl{"http://i", "low"}));
         EXPECT_EQ(*c.parts()[2].text(), "b");
         EXPECT_EQ(c.text_content(), "a\nb");
       }},
      {"empty parts list", with_message(R"({"role":"user","content":[]})"),
       [](const ChatCompletionRequest& r) {
         EXPECT_EQ(r.messages.at(1).content, MessageContent(std::vector<ContentPart>{}));
       }},
      {"assistant tool calls",
       with_message(
           R"({"role":"assistant","content":"","name":null,"tool_calls":[{"id":"c","type":"function",)"
           R"("function":{"arguments":"{\"a\": 1}","name":"f"}}]})"),
       [](const ChatCompletionRequest& r) {
         const auto& m = r.messages.at(1);
         // An explicit null name is absent, like a missing one.
         EXPECT_FALSE(m.name.has_value());
         ASSERT_TRUE(m.tool_calls.has_value());
         // arguments keeps the decoded JSON text of the string and is not parsed further.
         EXPECT_EQ(m.tool_calls->at(0),
                   (ToolCall{"c", "function", ToolCallFunction{"f", R"({"a": 1})"}}));
       }},
      {"integer widths", body(R"("max_tokens":4294967295)"),
       [](const ChatCompletionRequest& r) { EXPECT_EQ(r.max_tokens, 4294967295u); }},
      {"zero max_tokens", body(R"("max_tokens":0)"),
       [](const ChatCompletionRequest& r) { EXPECT_EQ(r.max_tokens, 0u); }},
      {"floats from decimals, integers and exponents", body(R"("temperature":0.7,"top_p":1)"),
       [](const ChatCompletionRequest& r) {
         // 0.7 is compared with the f32 literal, so the value read must be narrowed to float, and
         // the integer 1 is taken as a float.
         EXPECT_EQ(r.temperature, 0.7f);
         EXPECT_EQ(r.top_p, 1.0f);
       }},
      {"tiny float becomes zero", body(R"("temperature":1e-50,"top_p":-3.4e38)"),
       [](const ChatCompletionRequest& r) {
         // 1e-50 underflows f32 to zero and is accepted, unlike 1e39, which overflows and is
         // refused; -3.4e38 still fits.
         EXPECT_EQ(r.temperature, 0.0f);
         EXPECT_EQ(r.top_p, -3.4e38f);
       }},
      {"tools with empty description and any parameters",
       body(
           R"("tools":[{"type":"function","function":{"name":"a","description":"","parameters":null}},)"
           R"({"type":"function","function":{"name":"b","description":"d","parameters":{"x":1,"x":[true]}}}])"),
       [](const ChatCompletionRequest& r) {
         // parameters is kept as raw JSON text, so null becomes the string "null" and duplicate
         // keys inside it stay as written.
         ASSERT_EQ(r.tools->size(), 2u);
         EXPECT_EQ(r.tools->at(0).function.description, "");
         EXPECT_EQ(r.tools->at(0).function.parameters.json, "null");
         EXPECT_EQ(r.tools->at(1).function.parameters.json, R"({"x":1,"x":[true]})");
       }},
      {"tool_choice any string", body(R"("tool_choice":"whatever")"),
       [](const ChatCompletionRequest& r) { EXPECT_EQ(r.tool_choice, ToolChoice("whatever")); }},
      {"tool_choice object",
       body(R"("tool_choice":{"function":{"name":"f"},"type":"function","x":1})"),
       [](const ChatCompletionRequest& r) {
         // Unknown keys in the tool_choice object are dropped, and key order does not matter.
         EXPECT_EQ(r.tool_choice, ToolChoice(ToolChoiceObject{"function", {"f"}}));
       }},
      {"stop list", body(R"("stop":["END",""],"stream_options":{"include_usage":false})"),
       [](const ChatCompletionRequest& r) {
         EXPECT_EQ(r.stop, (std::vector<std::string>{"END", ""}));
         EXPECT_EQ(r.stream_options, StreamOptions{false});
       }},
      {"escapes decoded, strings kept verbatim",
       R"({"model":" M ","messages":[{"role":"user","content":"\u00e9\ud83d\ude00\n\u0000\/"}]})",
       [](const ChatCompletionRequest& r) {
         EXPECT_EQ(r.model, " M ");
         EXPECT_EQ(r.messages[0].content.text(), std::string("\xC3\xA9\xF0\x9F\x98\x80\n\0/", 9));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_chat_completion_request(c.input);
    // A failed parse stops here, before check reads the request.
    ASSERT_TRUE(r) << r.error().detail();
    c.check(*r);
  }
}

// Syntax errors answer 400 and Data errors 422, each with its own prefix. The detail joins a
// non-empty path to the message with ": " and is the message alone when the path is empty.
TEST(ParseError, RejectionTextsCarryTheDetail) {
  const ParseError syntax{Kind::Syntax, {}, "invalid UTF-8"};
  EXPECT_EQ(syntax.status(), 400u);
  EXPECT_EQ(syntax.rejection_text(), "Failed to parse the request body as JSON: invalid UTF-8");
  const ParseError data{Kind::Data, "messages[2].role", "unknown variant `User`"};
  EXPECT_EQ(data.status(), 422u);
  EXPECT_EQ(data.rejection_text(),
            "Failed to deserialize the JSON body into the target type: messages[2].role: "
            "unknown variant `User`");
  const ParseError top{Kind::Data, {}, "missing field `model`"};
  EXPECT_EQ(top.detail(), "missing field `model`");
}

// A typical non-streaming answer of a local model server, with keys the record
// does not list.
const std::string kAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1717000000,"model":"qwen",)"
    R"("system_fingerprint":"b1","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"SHELL"},"logprobs":null,"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":12,"completion_tokens":1,"total_tokens":13,"extra":{}},)"
    R"("timings":{"predicted_ms":1.5}})";

// Only the listed fields are read, so logprobs, system_fingerprint, timings and usage.extra are
// dropped. The second body shows that created takes the full u64 range, total_tokens the full u32
// range, and an empty choices list is allowed.
TEST(ReadResponse, ReadsATypicalAnswer) {
  auto r = parse_chat_completion_response(kAnswer);
  ASSERT_TRUE(r) << r.error().detail();
  EXPECT_EQ(*r, (ChatCompletionResponse{
                    .id = "chatcmpl-1",
                    .object = "chat.completion",
                    .created = 1717000000,
                    .model = "qwen",
                    .choices = {{0, {.role = MessageRole::Assistant, .content = "SHELL"}, "stop"}},
                    .usage = {12, 1, 13}}));

  auto big = parse_chat_completion_response(
      R"({"id":"","object":"","created":18446744073709551615,"model":"","choices":[],)"
      R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":4294967295}})");
  ASSERT_TRUE(big) << big.error().detail();
  EXPECT_EQ(big->created, 18446744073709551615u);
}

// Each case edits one spot of kAnswer. Renaming "object" to "id" makes id appear twice, and
// dropping the final brace is the one Syntax case. A null finish_reason or content, missing usage,
// a negative created and an oversized index are Data errors.
TEST(ReadResponse, RefusesIncompleteAnswers) {
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    // `from` must occur in `s`: when find returns npos, replace throws std::out_of_range.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::vector<ErrorCase> cases = {
      {"null finish_reason", replace(kAnswer, R"("stop")", "null"), Kind::Data,
       "choices[0].finish_reason: invalid type: null, expected a string"},
      {"no usage", replace(kAnswer, R"("usage")", R"("usage_")"), Kind::Data,
       "missing field `usage`"},
      {"usage without total", replace(kAnswer, R"("total_tokens")", R"("total")"), Kind::Data,
       "usage: missing field `total_tokens`"},
      {"negative created", replace(kAnswer, "1717000000", "-1"), Kind::Data,
       "created: invalid value: integer `-1`, expected u64"},
      {"index beyond u32", replace(kAnswer, R"("index":0)", R"("index":4294967296)"), Kind::Data,
       "choices[0].index: invalid value: integer `4294967296`, expected u32"},
      {"null content", replace(kAnswer, R"("SHELL")", "null"), Kind::Data,
       "choices[0].message.content: data did not match any variant of untagged enum "
       "MessageContent"},
      {"repeated id", replace(kAnswer, R"("object")", R"("id")"), Kind::Data,
       "duplicate field `id`"},
      {"truncated", kAnswer.substr(0, kAnswer.size() - 1), Kind::Syntax,
       "syntax error or trailing content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_chat_completion_response(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().detail(), c.detail);
  }
}

}  // namespace
}  // namespace ostrel
