// The relay's discovery responder: answers a request on the relay's UDP port with the request's
// source endpoint as the relay saw it (the format is in corvane/net/discovery_wire.h).
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/net/discovery_wire.h"

namespace corvane {

// The reply to a datagram received from `from`, or nothing when it is not a well-formed request.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> stunReply(std::span<const std::uint8_t> datagram,
                                                                const asio::ip::udp::endpoint& from);

// Answers requests until a receive on the socket fails (for instance because it was closed).
asio::awaitable<void> serveStun(asio::ip::udp::socket& pc);

}  // namespace corvane
