// The node's side of public endpoint discovery: requests to the relay's UDP port and their replies
// (the format is in corvane/net/discovery_wire.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "corvane/net/discovery_wire.h"
#include "corvane/node/path_table.h"

namespace corvane {

[[nodiscard]] std::array<std::uint8_t, stunRequestSize> stunRequest();
// The endpoint a reply carries, unmapped; empty for a reply shorter than its text offset or whose text is
// no literal endpoint. The nonce after the magic are not looked at here: the node matches them
// against its outstanding requests.
[[nodiscard]] std::optional<udpEndpoint> parseStunReply(std::span<const std::uint8_t> p);

}  // namespace corvane
