// The Internet checksum (one's-complement sum) used by TCP and ICMPv6 over IPv6, with the pseudo-header.
#pragma once

#include <cstdint>
#include <span>

#include "netstack/types.h"

namespace netstack {

// Adds the bytes to a running sum kept in host order (the sum is byte-order independent, so the folded
// result can be stored with memcpy). Data must start at an even offset of the checksummed whole.
[[nodiscard]] std::uint64_t checksumAdd(std::uint64_t sum, std::span<const std::uint8_t> data);
// Folds the running sum to 16 bits and complements it; store the result with storeChecksum.
[[nodiscard]] std::uint16_t checksumFinish(std::uint64_t sum);
// The sum of the IPv6 pseudo-header: addresses, upper-layer length and protocol.
[[nodiscard]] std::uint64_t pseudoHeaderSum(const ipv6Address& source, const ipv6Address& destination,
                                            std::uint8_t protocol, std::uint32_t length);
// Writes a value from checksumFinish into the packet at p (host-order sum, so a plain byte copy).
void storeChecksum(std::uint8_t* p, std::uint16_t value);
// Checksum of the pseudo-header plus the upper-layer packet (its checksum field included: a valid packet
// gives 0).
[[nodiscard]] std::uint16_t upperLayerChecksum(const ipv6Address& source, const ipv6Address& destination,
                                               std::uint8_t protocol, std::span<const std::uint8_t> packet);
// Byte-at-a-time version for tests, in network order.
[[nodiscard]] std::uint16_t checksumReference(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

}  // namespace netstack
