// The node's side of public endpoint discovery: a 15-byte request ("cvstun?" and 8 random bytes)
// to the relay's UDP port, and the reply ("cvstun!", the 8 bytes, then the request's source as the
// relay saw it, as endpoint text running to the end of the datagram).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "corvane/node/path_table.h"

namespace corvane {

inline constexpr std::size_t stunReplyTextOffset = 15;

[[nodiscard]] std::array<std::uint8_t, 15> stunRequest();
// The endpoint a reply carries, unmapped; empty for a reply shorter than 15 bytes or whose text is
// no literal endpoint. The 8 bytes after the magic are not looked at here: the node matches them
// against its outstanding requests.
[[nodiscard]] std::optional<udpEndpoint> parseStunReply(std::span<const std::uint8_t> p);

}  // namespace corvane
