// Durations as log lines show them.
#pragma once

#include <string>

#include "base/clock.h"

namespace base {

// Rounded to the millisecond: "37ms" below a second, "1.204s" from a second up (trailing zeros
// dropped), "0s" for zero.
[[nodiscard]] std::string durationText(duration d);

}  // namespace base
