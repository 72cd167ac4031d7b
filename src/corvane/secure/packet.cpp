// The login packet's length rules.
#include "corvane/secure/packet.h"

#include <algorithm>

namespace corvane {

// Bounds the length in both directions: packetLength before readPacket allocates the body,
// encodePacket before the size is narrowed to 16 bits.
base::result<std::size_t> packetLength(std::span<const std::uint8_t, packetHeaderSize> header) {
    std::size_t n = base::loadBe16(header.data());
    if (n == 0 || n > maxPacket) return base::fail("invalid packet");
    return n;
}

base::result<std::vector<std::uint8_t>> encodePacket(std::span<const std::uint8_t> body) {
    if (body.size() > maxPacket) return base::fail("packet too large");
    std::vector<std::uint8_t> buf(packetHeaderSize + body.size());
    // The check above keeps this cast lossless; a 300-byte body gives header bytes 1 and 44.
    base::storeBe16(buf.data(), static_cast<std::uint16_t>(body.size()));
    std::ranges::copy(body, buf.begin() + packetHeaderSize);
    return buf;
}

}  // namespace corvane
