#include "intent/fast_classifier.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "types/unicode.hpp"

namespace ostrel::intent {
namespace {

using namespace std::string_view_literals;

// Keywords are lower case; their blanks belong to them ("ls " does not match a
// text that ends in "ls").
constexpr std::array kShell = {
    "list the"sv, "show files"sv,  "ls "sv,      "dir "sv,       "find "sv,
    "grep "sv,    "count files"sv, "how many"sv, "search for"sv, "look for"sv,
    "run "sv,     "execute "sv,    "build"sv,    "compile"sv,    "test"sv,
};
constexpr std::array kMeta = {
    "who are you"sv, "what are you"sv,      "about you"sv,
    "your name"sv,   "your capabilities"sv, "limitations"sv,
};
constexpr std::array kSimpleCode = {
    "fix "sv,      "error in"sv, "syntax"sv,    "regex"sv,   "how do i "sv, "what is the "sv,
    "what does"sv, "help me "sv, "one-liner"sv, "shorten"sv, "simplify"sv,
};
constexpr std::array kDebug = {
    "error"sv,     "exception"sv,   "stack trace"sv, "crash"sv, "bug"sv,
    "failed to"sv, "not working"sv, "why is it"sv,   "debug"sv,
};
constexpr std::array kVision = {
    "screenshot"sv, "image"sv,        "picture"sv,      "photo"sv,
    "diagram"sv,    "look at this"sv, "see attached"sv, "see the"sv,
};
constexpr std::array kReview = {
    "review"sv,  "audit"sv,  "security"sv, "performance"sv,
    "analyze"sv, "check "sv, "assess"sv,   "evaluate"sv,
};
constexpr std::array kArchitecture = {
    "design"sv,  "refactor"sv,    "architecture"sv, "improve"sv, "restructure"sv,
    "pattern"sv, "new feature"sv, "implement"sv,    "plan "sv,
};
constexpr std::array kExploration = {
    "how does"sv, "how does this work"sv, "where is"sv,    "find where"sv, "understand"sv,
    "explain"sv,  "document"sv,           "show me the"sv,
};

// The order of the table is the tie-break between intents.
constexpr std::array<KeywordRule, 8> kRules = {{
    {Intent::SHELL, 0.8f, "Matched shell-related keywords", kShell},
    {Intent::META, 0.9f, "Matched meta-question keywords", kMeta},
    {Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords", kSimpleCode},
    {Intent::DEBUG, 0.75f, "Matched debug/error keywords", kDebug},
    {Intent::VISION, 0.8f, "Matched vision-related keywords", kVision},
    {Intent::REVIEW, 0.7f, "Matched review/analysis keywords", kReview},
    {Intent::ARCHITECTURE, 0.7f, "Matched architecture/design keywords", kArchitecture},
    {Intent::EXPLORATION, 0.7f, "Matched exploration/understanding keywords", kExploration},
}};

constexpr float kDefaultConfidence = 0.3f;

// All keywords of the table in one byte automaton (Aho-Corasick, made into a
// full transition table over the few byte classes that keywords use), so the
// text is read once whatever the number of keywords. The outcome is the first
// rule of the table with a keyword anywhere in the text: the same as testing
// the rules, and each rule's keywords, in order.
class KeywordMatcher {
public:
  static constexpr std::uint8_t kNoRule = kRules.size();

  KeywordMatcher() {
    // Byte class 0 is every byte that occurs in no keyword.
    for (const KeywordRule& rule : kRules)
      for (std::string_view keyword : rule.keywords)
        for (char ch : keyword) {
          auto& c = class_of_[static_cast<unsigned char>(ch)];
          if (c == 0) c = static_cast<std::uint8_t>(classes_++);
        }

    // The trie, with -1 for a missing edge.
    std::vector<std::int32_t> next(classes_, -1);
    out_.push_back(kNoRule);
    for (std::size_t r = 0; r < kRules.size(); ++r) {
      for (std::string_view keyword : kRules[r].keywords) {
        std::size_t state = 0;
        for (char ch : keyword) {
          const std::size_t c = class_of_[static_cast<unsigned char>(ch)];
          if (next[state * classes_ + c] < 0) {
            next[state * classes_ + c] = static_cast<std::int32_t>(out_.size());
            out_.push_back(kNoRule);
            next.resize(next.size() + classes_, -1);
          }
          state = static_cast<std::size_t>(next[state * classes_ + c]);
        }
        out_[state] = std::min(out_[state], static_cast<std::uint8_t>(r));
      }
    }

    // Breadth first: fill the missing edges from the failure state and let each
    // state report the best rule of its longest proper suffix that is a state.
    std::vector<std::uint32_t> fail(out_.size(), 0);
    std::vector<std::uint32_t> queue;
    queue.reserve(out_.size());
    for (std::size_t c = 0; c < classes_; ++c) {
      if (next[c] < 0) {
        next[c] = 0;
      } else {
        fail[next[c]] = 0;
        queue.push_back(static_cast<std::uint32_t>(next[c]));
      }
    }
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const std::uint32_t state = queue[head];
      out_[state] = std::min(out_[state], out_[fail[state]]);
      for (std::size_t c = 0; c < classes_; ++c) {
        std::int32_t& edge = next[state * classes_ + c];
        const std::int32_t via_fail = next[fail[state] * classes_ + c];
        if (edge < 0) {
          edge = via_fail;
        } else {
          fail[edge] = static_cast<std::uint32_t>(via_fail);
          queue.push_back(static_cast<std::uint32_t>(edge));
        }
      }
    }
    // Edges hold the target's row offset (state * classes_), so the scan needs
    // no multiplication.
    if (out_.size() * classes_ > 0xFFFF) std::abort();
    out_by_row_.assign(next.size(), kNoRule);
    for (std::size_t state = 0; state < out_.size(); ++state)
      out_by_row_[state * classes_] = out_[state];
    delta_.reserve(next.size());
    for (std::int32_t target : next)
      delta_.push_back(static_cast<std::uint16_t>(static_cast<std::size_t>(target) * classes_));
  }

  // The index in kRules of the first rule with a keyword in `text`, or kNoRule.
  std::uint8_t first_rule(std::string_view text) const {
    std::uint32_t row = 0;
    std::uint8_t best = kNoRule;
    for (char ch : text) {
      row = delta_[row + class_of_[static_cast<unsigned char>(ch)]];
      const std::uint8_t out = out_by_row_[row];
      if (out < best) {
        best = out;
        if (best == 0) break;  // nothing comes before the first rule
      }
    }
    return best;
  }

private:
  std::array<std::uint8_t, 256> class_of_{};
  std::size_t classes_ = 1;
  std::vector<std::uint16_t> delta_;      // row of a state + class -> row of the next state
  std::vector<std::uint8_t> out_;         // best rule ending at each state
  std::vector<std::uint8_t> out_by_row_;  // the same, at each state's row offset
};

const KeywordMatcher& keyword_matcher() {
  static const KeywordMatcher matcher;
  return matcher;
}

bool is_empty(const MessageContent& content) {
  return content.is_text() ? content.text().empty() : content.parts().empty();
}

}  // namespace

std::span<const KeywordRule> keyword_rules() { return kRules; }

std::string lowered_text_content(const MessageContent& content) {
  if (content.is_text()) return unicode::to_lower(content.text());
  std::string out;
  bool first = true;
  for (const ContentPart& part : content.parts()) {
    const std::string* text = part.text();
    if (text == nullptr) continue;
    if (!first) out.push_back('\n');
    first = false;
    // Each part is mapped on its own, as in a lower-cased copy of the parts.
    unicode::append_lower(out, *text);
  }
  return out;
}

IntentClassification FastClassifier::classify_fast(std::span<const ChatMessage> messages) {
  const ChatMessage* last_user = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == MessageRole::User) {
      last_user = &*it;
      break;
    }
  }
  if (last_user == nullptr || is_empty(last_user->content))
    return {Intent::UNKNOWN, kDefaultConfidence, "No user message found", std::nullopt};

  const std::string text = lowered_text_content(last_user->content);
  const std::uint8_t r = keyword_matcher().first_rule(text);
  if (r != KeywordMatcher::kNoRule) {
    const KeywordRule& rule = kRules[r];
    return {rule.intent, rule.confidence, std::string(rule.reason), std::nullopt};
  }
  return {Intent::UNKNOWN, kDefaultConfidence, "No patterns matched, using default", std::nullopt};
}

}  // namespace ostrel::intent
