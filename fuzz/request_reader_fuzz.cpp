// Reads arbitrary bytes as a request body. A body that is read must write back
// to JSON that reads again into the same record and writes the same bytes; a
// refused body must come with a message. The answer reader and the content
// operations run on the same bytes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_target.hpp"
#include "types/chat_json.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "request_reader: %s\n first:  %.*s\n second: %.*s\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

}  // namespace

OSTREL_FUZZ_TARGET(request_reader) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto answer = ostrel::parse_chat_completion_response(body); !answer) {
    if (answer.error().message.empty()) fail("answer refused without a message", body, {});
  }

  auto first = ostrel::parse_chat_completion_request(body);
  if (!first) {
    const auto& e = first.error();
    if (e.message.empty()) fail("refused without a message", body, {});
    if (e.is_syntax() && !e.path.empty()) fail("syntax error with a path", body, e.path);
    return 0;
  }
  for (const auto& m : first->messages) {
    const std::string text = m.content.text_content();
    if (!m.content.contains("") || m.content.contains(text + "\x01")) {
      fail("contains disagrees with text_content", text, {});
    }
    if (!text.empty() && !m.content.contains(std::string_view(text).substr(text.size() / 2))) {
      fail("contains misses a suffix of text_content", text, {});
    }
  }

  const std::string once = ostrel::to_json(*first);
  auto second = ostrel::parse_chat_completion_request(once);
  if (!second) fail("own output refused", once, second.error().detail());
  const std::string twice = ostrel::to_json(*second);
  if (twice != once) fail("second write differs", once, twice);
  if (!(*second == *first)) fail("record changed by a round trip", once, twice);
  return 0;
}
