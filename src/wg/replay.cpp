// Anti-replay window.
#include "wg/replay.h"

#include <algorithm>

#include "wg/constants.h"

namespace wg {

// Tracks accepted counters in a ring of 128 words, where counter c owns bit c mod 64 of word (c /
// 64) mod 128.
bool replayWindow::accept(std::uint64_t counter) {
    if (counter >= rejectAfterMessages) return false;
    std::uint64_t block = counter >> 6;
    if (counter > last_) {
        std::uint64_t current = last_ >> 6;
        // Going from 100 to 300 moves from block 1 to 4, so words 2, 3 and 4 are cleared.
        std::uint64_t n = std::min<std::uint64_t>(block - current, words);
        for (std::uint64_t i = 1; i <= n; ++i) ring_[(current + i) % words] = 0;
        last_ = counter;
    } else if (last_ - counter > size) {
        return false;
    }
    std::uint64_t& word = ring_[block % words];
    std::uint64_t bit = std::uint64_t{1} << (counter & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
}

void replayWindow::reset() {
    ring_.fill(0);
    last_ = 0;
}

}  // namespace wg
