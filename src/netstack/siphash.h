// SipHash-2-4, the keyed function behind our initial sequence numbers.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace netstack {

using sipKey = std::array<std::uint8_t, 16>;

[[nodiscard]] std::uint64_t sipHash24(const sipKey& key, std::span<const std::uint8_t> data);

}  // namespace netstack
