// Durations in the form log lines show them.
#include "base/duration_text.h"


namespace base {

std::string durationText(duration d) {
    // Halves round up, as in the duration texts users know (2.5ms is "3ms").
    auto ms = std::chrono::floor<std::chrono::milliseconds>(d + std::chrono::microseconds(500)).count();
    if (ms <= 0) return "0s";
    if (ms < 1000) return std::to_string(ms) + "ms";
    std::string text = std::to_string(ms / 1000);
    if (auto frac = ms % 1000; frac != 0) {
        std::string digits = std::to_string(1000 + frac).substr(1);
        while (digits.back() == '0') digits.pop_back();
        text += "." + digits;
    }
    return text + "s";
}

}  // namespace base
