// SipHash-2-4 (two compression rounds, four finalization rounds) over a byte string.
#include "netstack/siphash.h"

#include <bit>

#include "base/bytes.h"

namespace netstack {

namespace {

// Four words of running state, mixed in place; the order of the steps in round() is part of the
// result.
struct sipState {
    std::uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    // The word enters v3 before the two rounds and v0 after them.
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

}  // namespace

std::uint64_t sipHash24(const sipKey& key, std::span<const std::uint8_t> data) {
    std::uint64_t k0 = base::loadLe64(key.data());
    std::uint64_t k1 = base::loadLe64(key.data() + 8);
    sipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
               k1 ^ 0x7465646279746573ull};
    std::size_t full = data.size() / 8 * 8;
    for (std::size_t i = 0; i < full; i += 8) s.absorb(base::loadLe64(data.data() + i));
    // The top byte holds the length modulo 256, so a trailing zero byte still changes the input.
    // For 11 bytes, full is 8, bytes 8 to 10 fill bits 0 to 23, and 11 goes in the top byte.
    std::uint64_t last = std::uint64_t{data.size() & 0xff} << 56;
    for (std::size_t i = full; i < data.size(); ++i) last |= std::uint64_t{data[i]} << (8 * (i - full));
    // Runs even for empty data or an exact multiple of 8.
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace netstack
