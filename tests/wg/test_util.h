// Small helpers shared by the engine's tests.
#pragma once

#include <algorithm>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/hex.h"

namespace wgtest {

inline std::vector<std::uint8_t> unhex(std::string_view s) {
    std::string clean;
    for (char c : s)
        if (c != ' ' && c != '\n') clean.push_back(c);
    // Only spaces and newlines were removed above, so any other stray character reaches the
    // decoder.
    return base::hexDecode(clean).value();
}
// The text must decode to exactly 32 bytes, because the copy follows the input's length and not
// the key's.
inline base::bytes32 key32(std::string_view s) {
    base::bytes32 k;
    auto v = unhex(s);
    std::copy(v.begin(), v.end(), k.begin());
    return k;
}
inline std::vector<std::uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace wgtest
