// UTF-8 helpers.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::utf8 {

// `bytes` as text: every invalid UTF-8 sequence replaced by U+FFFD.
std::string from_lossy(std::string_view bytes);

}  // namespace ostrel::utf8
