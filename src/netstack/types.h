// Plain value types shared by every layer of the user-space IPv6/TCP stack.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>

namespace netstack {

using ipv6Address = std::array<std::uint8_t, 16>;
using endpoint = std::pair<ipv6Address, std::uint16_t>;

// The stack's clock; the core never reads it itself, callers pass `now` in so tests can drive time.
using clock = std::chrono::steady_clock;
using timePoint = clock::time_point;
using duration = clock::duration;

enum class congestionControl { bbr, cubic };

}  // namespace netstack
