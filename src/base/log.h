// The program's line logger: one write per line on standard error, no prefix, no time stamp.
#pragma once

#include <string_view>

namespace base {

void logLine(std::string_view message);
// Writes the line and ends the process with status 1 at once, without clean-up.
[[noreturn]] void fatal(std::string_view message);

}  // namespace base
