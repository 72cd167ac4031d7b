// How the node's two readers tell apart what arrives. UDP datagrams are tested in this order, the
// first match deciding: a discovery reply ("cvstun!", 7 bytes or more), a ping ("cvping", 6 or
// more), a pong ("cvpong", 6 or more); anything else is a WireGuard datagram, taken only from an
// endpoint that an authenticated probe recorded for a peer, and dropped otherwise. The handlers
// check the lengths their messages need.
#pragma once

#include <cstdint>
#include <span>

namespace corvane {

enum class udpRule { stunReply, ping, pong, peerDatagram };

[[nodiscard]] udpRule classifyDatagram(std::span<const std::uint8_t> p);

}  // namespace corvane
