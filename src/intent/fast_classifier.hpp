// FastClassifier: the keyword classifier. It finds the last user message,
// lower-cases it and tests fixed keyword lists in a fixed order; the first list
// with a keyword in the text decides the intent. No model call, no state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "types/chat.hpp"
#include "types/pipeline.hpp"

namespace ostrel::intent {

// One rule of the keyword table: the first rule (in table order) with a keyword
// occurring in the lower-cased text decides. Keywords are lower case and their
// blanks belong to them.
struct KeywordRule {
  Intent intent;
  float confidence;
  std::string_view reason;
  std::span<const std::string_view> keywords;
};

// The rule table, in order. Static storage.
std::span<const KeywordRule> keyword_rules();

class FastClassifier {
public:
  // Classifies the conversation by its last user message (earlier user messages
  // and later messages of other roles are not looked at). Never fails, never
  // blocks; reads `messages` only and allocates just the lower-cased text of
  // that one message and the reason. `sub_intent` is always absent.
  //
  // No user message, or one whose content is an empty text or an empty parts
  // list: UNKNOWN 0.3 "No user message found". No keyword: UNKNOWN 0.3 "No
  // patterns matched, using default".
  static IntentClassification classify_fast(std::span<const ChatMessage> messages);
};

// The text_content of the lower-cased copy of `content`: the text lower-cased,
// or each text part lower-cased and the text parts joined with "\n" (image parts
// contribute nothing). Searching it for a lower-case needle is the
// case-insensitive `contains` of the classifiers.
std::string lowered_text_content(const MessageContent& content);

}  // namespace ostrel::intent
