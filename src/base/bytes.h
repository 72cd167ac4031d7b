// Byte-order helpers and fixed-size byte values.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace base {

using bytes32 = std::array<std::uint8_t, 32>;

// The shifted bytes are widened first: p[0] would otherwise promote to int, and a value of 0x80 or
// more shifted by 24, as in loadBe32, would reach the sign bit.
[[nodiscard]] constexpr std::uint16_t loadBe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
[[nodiscard]] constexpr std::uint32_t loadBe32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
[[nodiscard]] constexpr std::uint32_t loadLe32(const std::uint8_t* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
[[nodiscard]] constexpr std::uint64_t loadLe64(const std::uint8_t* p) {
    // The later four bytes form the high half, so 01 00 00 00 02 00 00 00 loads as
    // 0x0000000200000001.
    return std::uint64_t{loadLe32(p + 4)} << 32 | loadLe32(p);
}
constexpr void storeBe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
constexpr void storeBe32(std::uint8_t* p, std::uint32_t v) {
    // Fills from the last byte back, because v gives up its low byte first: 0x01020304 puts 04 at
    // p[3] and 01 at p[0].
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
constexpr void storeLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
constexpr void storeLe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}

}  // namespace base
