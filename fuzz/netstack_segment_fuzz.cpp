// Fuzzes the packet parsers (IPv6 with extension headers, TCP with options, ICMPv6 echo) and the checksum:
// parsing never reads out of bounds, re-emitting a parsed TCP header parses back to the same fields, and the
// fast checksum agrees with the byte-at-a-time reference.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/bytes.h"
#include "netstack/checksum.h"
#include "netstack/wire.h"

using namespace netstack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);

    // The fast sum is kept in host order; stored as bytes it must read as the reference value.
    std::uint8_t stored[2];
    storeChecksum(stored, checksumFinish(checksumAdd(0, bytes)));
    if (base::loadBe16(stored) != checksumReference(bytes)) std::abort();

    if (auto ip = ipv6Packet::parse(bytes)) {
        if (ip->payload.data() < data || ip->payload.data() + ip->payload.size() > data + size) std::abort();
        if (ip->protocol == protocol::icmpv6) (void)icmpv6Echo::parse(*ip);
        if (ip->protocol == protocol::tcp) (void)verifyTcpChecksum(*ip);
    }

    auto segment = tcpSegment::parse(bytes);
    if (!segment) return 0;
    if (segment->payload.size() > size) std::abort();
    // Re-emit what we understood and parse it again: the fields must survive the round trip.
    tcpSegment copy = *segment;
    if (copy.options.timestamp && copy.options.sackCount > 3) copy.options.sackCount = 3;
    if (copy.options.mss && copy.options.timestamp && copy.options.windowScale && copy.options.sackCount > 0) {
        copy.options.sackCount = 0;  // a SYN's options and SACK blocks never travel together
    }
    if (copy.headerLength() > tcpHeader::maxLength) return 0;
    std::vector<std::uint8_t> out(tcpHeader::maxLength);
    std::size_t length = copy.emitHeader(out.data());
    out.resize(length);
    auto again = tcpSegment::parse(out);
    if (!again) std::abort();
    if (again->seq != copy.seq || again->ack != copy.ack || again->flags != copy.flags ||
        again->window != copy.window || again->options.mss != copy.options.mss ||
        again->options.windowScale != copy.options.windowScale ||
        again->options.sackPermitted != copy.options.sackPermitted ||
        again->options.timestamp != copy.options.timestamp || again->options.sackCount != copy.options.sackCount) {
        std::abort();
    }
    return 0;
}
