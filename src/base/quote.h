// Double-quoted text with backslash escapes, as users see option values and command words in errors.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Wraps the text in double quotes; escapes quotes, backslashes, control characters, bytes that are not
// valid UTF-8 (as \xhh) and invisible code points (as \uhhhh), so any input prints as one safe line.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace base
