// The one parser of a 32-byte key written as 64 hexadecimal digits, for the program's keys and the
// engine's configuration alike.
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

// Digits of either case. Anything but exactly 64 hexadecimal digits fails with "want 64 hex
// characters". The length is checked first; the digits are decoded without branches or table
// lookups that depend on them, and every intermediate byte is wiped on every way out.
[[nodiscard]] result<bytes32> parseKey(std::string_view text);

}  // namespace base
