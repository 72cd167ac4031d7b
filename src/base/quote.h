// Double-quoted text with backslash escapes, as users see option values and command words in errors.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Wraps the text in double quotes; escapes quotes, backslashes, bytes that are not valid UTF-8 (as
// \xhh) and every character that is not printable (as \a \b \f \n \r \t \v, \xhh, \uhhhh or
// \Uhhhhhhhh): printable are Unicode's letters, marks, numbers, punctuation and symbols and the ASCII
// space. So any input prints as one visible line.
[[nodiscard]] std::string quoted(std::string_view text);

}  // namespace base
