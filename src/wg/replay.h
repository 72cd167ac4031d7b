// Sliding anti-replay window over transport counters (a ring of bit words, no shifting).
#pragma once

#include <array>
#include <cstdint>

namespace wg {

class replayWindow {
public:
    static constexpr std::size_t words = 128;
    static constexpr std::uint64_t size = (words - 1) * 64;  // counters accepted behind the greatest

    // Accepts each counter below the reject limit once, unless it has fallen out of the window.
    // Call only after the packet was authenticated, so forged counters cannot move the window.
    [[nodiscard]] bool accept(std::uint64_t counter);
    void reset();

private:
    std::array<std::uint64_t, words> ring_{};
    std::uint64_t last_ = 0;
};

}  // namespace wg
