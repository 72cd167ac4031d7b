// Plain value types shared by every layer of the user-space IPv6/TCP stack.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace netstack {

using ipv6Address = std::array<std::uint8_t, 16>;
using endpoint = std::pair<ipv6Address, std::uint16_t>;

// The stack's clock; the core never reads it itself, callers pass `now` in so tests can drive time.
using clock = std::chrono::steady_clock;
using timePoint = clock::time_point;
using duration = clock::duration;

enum class congestionControl { bbr, cubic };

// What an application may choose per connection; a zero or empty field keeps the stack's default.
struct tcpConnOptions {
    bool noDelay = true;               // false: a small segment waits while earlier data is unacknowledged
    std::size_t receiveBufferMax = 0;  // bytes the receive window may grow to (rounded up to a sane minimum)
    std::size_t sendBufferMax = 0;     // bytes of unacknowledged and queued data the sender may hold
    std::optional<congestionControl> congestion;
    // Idle time after which a connection with nothing in flight probes a silent peer (zero: never). A
    // peer whose process or host has gone sends nothing more; without probes a connection that only
    // waits to read would wait for ever.
    std::chrono::seconds keepAlive{0};
};

}  // namespace netstack
