// Sequence-number arithmetic: 32-bit wire values compared by the sign of their difference, and conversion
// to the 64-bit stream positions the core keeps internally (which never wrap).
#pragma once

#include <cstdint>

namespace netstack {

// The stream positions [start, end).
struct seqRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
};

[[nodiscard]] constexpr std::int32_t seqDiff(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b);
}
[[nodiscard]] constexpr bool seqLt(std::uint32_t a, std::uint32_t b) { return seqDiff(a, b) < 0; }
[[nodiscard]] constexpr bool seqLe(std::uint32_t a, std::uint32_t b) { return seqDiff(a, b) <= 0; }
[[nodiscard]] constexpr bool seqGt(std::uint32_t a, std::uint32_t b) { return seqDiff(a, b) > 0; }
[[nodiscard]] constexpr bool seqGe(std::uint32_t a, std::uint32_t b) { return seqDiff(a, b) >= 0; }

// A 64-bit position (relative to the initial sequence number `base`) for the wire value nearest to `near`.
[[nodiscard]] constexpr std::int64_t unwrapSeq(std::uint32_t wire, std::uint32_t base, std::int64_t near) {
    auto nearWire = static_cast<std::uint32_t>(base + static_cast<std::uint32_t>(near));
    return near + seqDiff(wire, nearWire);
}
[[nodiscard]] constexpr std::uint32_t wrapSeq(std::int64_t position, std::uint32_t base) {
    return base + static_cast<std::uint32_t>(position);
}

}  // namespace netstack
