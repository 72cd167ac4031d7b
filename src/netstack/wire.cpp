// Parsing and emitting of IPv6 headers, TCP segments with options, and ICMPv6 echo messages.
#include "netstack/wire.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "netstack/checksum.h"

namespace netstack {

using base::loadBe16;
using base::loadBe32;
using base::storeBe16;
using base::storeBe32;

namespace {

// An options extension header may stay only if it carries nothing but padding: any real option would need
// processing we do not do, and skipping it silently could change the packet's meaning.
bool onlyPadding(std::span<const std::uint8_t> options) {
    std::size_t i = 0;
    // Each pass handles one option, and every path either returns or moves i forward by at least
    // one byte, so the loop ends. An empty area counts as padding.
    while (i < options.size()) {
        std::uint8_t type = options[i];
        if (type == 0) {  // Pad1
            ++i;
            continue;
        }
        if (type != 1) return false;  // anything other than PadN
        if (i + 1 >= options.size()) return false;
        // The PadN length leaves out its own two bytes. For 1, 4, 0, 0, 0, 0 the length is 4 and i
        // goes from 0 to 6, the end of the area. The padding bytes themselves are not examined.
        std::size_t len = options[i + 1];
        if (i + 2 + len > options.size()) return false;
        i += 2 + len;
    }
    return true;
}

}  // namespace

// The result's payload is a view into the packet passed in, so that buffer must outlive it. The
// addresses are copied. Nothing here checks the upper-layer checksum.
base::result<ipv6Packet> ipv6Packet::parse(std::span<const std::uint8_t> packet) {
    if (packet.size() < ipv6Header::length) return base::fail("ipv6: packet too short");
    if ((packet[ipv6Header::versionClassFlow] >> 4) != 6) return base::fail("ipv6: not version 6");
    std::size_t payloadLength = loadBe16(packet.data() + ipv6Header::payloadLength);
    // Zero is refused for every packet, so the header walk below starts with at least one byte.
    if (payloadLength == 0) return base::fail("ipv6: jumbograms not supported");
    if (ipv6Header::length + payloadLength > packet.size()) return base::fail("ipv6: payload truncated");
    ipv6Packet result;
    std::memcpy(result.source.data(), packet.data() + ipv6Header::source, 16);
    std::memcpy(result.destination.data(), packet.data() + ipv6Header::destination, 16);
    result.hopLimit = packet[ipv6Header::hopLimit];
    // Bytes after the declared payload are cut off here, so link padding never reaches the upper
    // layers or their checksums.
    auto rest = packet.subspan(ipv6Header::length, payloadLength);
    std::uint8_t next = packet[ipv6Header::nextHeader];
    // Walk the header chain; a bound on the number of headers keeps this linear.
    for (int hops = 0; hops < 8; ++hops) {
        if (next == protocol::hopByHop || next == protocol::destinationOptions) {
            // Hop-by-hop options are accepted only directly after the fixed header, which is the
            // first pass. Destination options may come at any position.
            if (next == protocol::hopByHop && hops != 0) return base::fail("ipv6: misplaced hop-by-hop header");
            if (rest.size() < 8) return base::fail("ipv6: extension header truncated");
            // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 2 means 24.
            // At least 8 bytes must remain before it is read, and len - 2 below cannot wrap.
            std::size_t len = (std::size_t{rest[1]} + 1) * 8;
            if (len > rest.size()) return base::fail("ipv6: extension header truncated");
            if (!onlyPadding(rest.subspan(2, len - 2))) return base::fail("ipv6: unsupported option");
            next = rest[0];
            rest = rest.subspan(len);
            continue;
        }
        if (next == protocol::fragment) return base::fail("ipv6: fragments not supported");
        if (next == protocol::routing) return base::fail("ipv6: routing header not supported");
        // Any other value ends the walk, including protocols unknown here, so the caller must look
        // at the protocol before it interprets the payload. The payload is empty when extension
        // headers used up everything.
        result.protocol = next;
        result.payload = rest;
        return result;
    }
    // Reached when all eight passes met an extension header. Seven of them followed by the
    // upper-layer header still parse.
    return base::fail("ipv6: too many extension headers");
}

void emitIpv6Header(std::uint8_t* out, const ipv6Address& source, const ipv6Address& destination,
                    std::uint8_t nextHeader, std::uint16_t payloadLength, std::uint8_t hopLimit) {
    // Sets version 6 in the top four bits and leaves traffic class and flow label zero.
    storeBe32(out + ipv6Header::versionClassFlow, 0x60000000u);
    storeBe16(out + ipv6Header::payloadLength, payloadLength);
    out[ipv6Header::nextHeader] = nextHeader;
    out[ipv6Header::hopLimit] = hopLimit;
    std::memcpy(out + ipv6Header::source, source.data(), 16);
    std::memcpy(out + ipv6Header::destination, destination.data(), 16);
}

// Options that are absent keep their defaults, and a repeated option overwrites the earlier one.
// One malformed option fails the whole list.
base::result<tcpOptions> tcpOptions::parse(std::span<const std::uint8_t> bytes) {
    tcpOptions o;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint8_t kind = bytes[i];
        if (kind == tcpOption::end) break;
        if (kind == tcpOption::nop) {
            ++i;
            continue;
        }
        if (i + 1 >= bytes.size()) return base::fail("tcp: option truncated");
        std::size_t len = bytes[i + 1];
        // The length includes the kind and length bytes. Without this check a length of 0 would
        // leave i where it is and the loop would never end.
        if (len < 2) return base::fail("tcp: bad option length");
        if (i + len > bytes.size()) return base::fail("tcp: option truncated");
        const std::uint8_t* p = bytes.data() + i + 2;
        switch (kind) {
            case tcpOption::mss:
                if (len != 4) return base::fail("tcp: bad option length");
                o.mss = loadBe16(p);
                break;
            case tcpOption::windowScale:
                if (len != 3) return base::fail("tcp: bad option length");
                // A shift that is too large is lowered to the limit instead of failing the
                // segment.
                o.windowScale = std::min<std::uint8_t>(p[0], maxWindowScale);
                break;
            case tcpOption::sackPermitted:
                if (len != 2) return base::fail("tcp: bad option length");
                o.sackPermitted = true;
                break;
            case tcpOption::timestamp:
                if (len != 10) return base::fail("tcp: bad option length");
                o.timestamp = std::pair{loadBe32(p), loadBe32(p + 4)};
                break;
            case tcpOption::sack: {
                // Each block is two 32-bit edges, so valid lengths are 10, 18, 26 and so on. An
                // option without blocks is refused.
                if ((len - 2) % 8 != 0 || len == 2) return base::fail("tcp: bad option length");
                std::size_t blocks = (len - 2) / 8;
                o.sackCount = 0;
                // Blocks beyond the array's capacity are dropped, yet i still advances by the full
                // option length.
                for (std::size_t b = 0; b < blocks && b < maxSackBlocks; ++b) {
                    o.sack[b] = {loadBe32(p + 8 * b), loadBe32(p + 8 * b + 4)};
                    ++o.sackCount;
                }
                break;
            }
            default:
                break;  // unknown options are skipped by their length
        }
        i += len;
    }
    return o;
}

// Must stay in step with emit(), branch by branch. Every part is padded to a multiple of 4, as the
// data offset field requires: MSS, timestamp, SACK-permitted and window scale together take 4 + 12
// + 4 = 20 bytes.
std::size_t tcpOptions::emittedLength() const {
    std::size_t n = 0;
    if (mss) n += 4;
    if (timestamp) {
        n += 12;
    } else if (sackPermitted) {
        n += 4;
    }
    if (windowScale) n += 4;
    if (sackCount > 0) n += 4 + 8 * std::size_t{sackCount};
    return n;
}

std::size_t tcpOptions::emit(std::uint8_t* out) const {
    std::uint8_t* p = out;
    if (mss) {
        p[0] = tcpOption::mss;
        p[1] = 4;
        storeBe16(p + 2, *mss);
        p += 4;
    }
    if (timestamp) {
        // The timestamp option is 10 bytes and needs two more for alignment. SACK-permitted is
        // exactly two bytes, so it takes the place of the NOPs and costs nothing.
        if (sackPermitted) {
            p[0] = tcpOption::sackPermitted;
            p[1] = 2;
        } else {
            p[0] = tcpOption::nop;
            p[1] = tcpOption::nop;
        }
        p[2] = tcpOption::timestamp;
        p[3] = 10;
        storeBe32(p + 4, timestamp->first);
        storeBe32(p + 8, timestamp->second);
        p += 12;
    } else if (sackPermitted) {
        p[0] = tcpOption::nop;
        p[1] = tcpOption::nop;
        p[2] = tcpOption::sackPermitted;
        p[3] = 2;
        p += 4;
    }
    if (windowScale) {
        p[0] = tcpOption::nop;
        p[1] = tcpOption::windowScale;
        p[2] = 3;
        p[3] = *windowScale;
        p += 4;
    }
    if (sackCount > 0) {
        p[0] = tcpOption::nop;
        p[1] = tcpOption::nop;
        p[2] = tcpOption::sack;
        // The length byte leaves out the two NOPs: two blocks give 18 here, while 20 bytes are
        // written.
        p[3] = static_cast<std::uint8_t>(2 + 8 * sackCount);
        p += 4;
        for (std::size_t b = 0; b < sackCount; ++b) {
            storeBe32(p, sack[b].left);
            storeBe32(p + 4, sack[b].right);
            p += 8;
        }
    }
    return static_cast<std::size_t>(p - out);
}

// Options are copied out, but the payload stays a view into the input. The checksum is not looked
// at; that is the job of verifyTcpChecksum().
base::result<tcpSegment> tcpSegment::parse(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < tcpHeader::length) return base::fail("tcp: segment too short");
    std::size_t offset = static_cast<std::size_t>(bytes[tcpHeader::dataOffset] >> 4) * 4;
    // Keeps the subtraction that sizes the options span from wrapping.
    if (offset < tcpHeader::length) return base::fail("tcp: bad data offset");
    if (offset > bytes.size()) return base::fail("tcp: header truncated");
    tcpSegment s;
    s.sourcePort = loadBe16(bytes.data() + tcpHeader::sourcePort);
    s.destinationPort = loadBe16(bytes.data() + tcpHeader::destinationPort);
    s.seq = loadBe32(bytes.data() + tcpHeader::sequence);
    s.ack = loadBe32(bytes.data() + tcpHeader::acknowledgment);
    // Keeps the six classic flags, FIN to URG, and drops the two ECN bits above them.
    s.flags = bytes[tcpHeader::flags] & 0x3f;
    // This is the raw field; no window scale has been applied.
    s.window = loadBe16(bytes.data() + tcpHeader::window);
    auto options = tcpOptions::parse(bytes.subspan(tcpHeader::length, offset - tcpHeader::length));
    if (!options) return base::fail(options.error());
    s.options = *options;
    s.payload = bytes.subspan(offset);
    return s;
}

std::size_t tcpSegment::emitHeader(std::uint8_t* out) const {
    storeBe16(out + tcpHeader::sourcePort, sourcePort);
    storeBe16(out + tcpHeader::destinationPort, destinationPort);
    storeBe32(out + tcpHeader::sequence, seq);
    storeBe32(out + tcpHeader::acknowledgment, ack);
    // Options go first because the data offset depends on their length.
    std::size_t optionLength = options.emit(out + tcpHeader::length);
    std::size_t length = tcpHeader::length + optionLength;
    // The upper four bits count 32-bit words: a 32-byte header is 8 words, stored as 0x80. Fifteen
    // words is the most they hold, so 60 bytes with options.
    out[tcpHeader::dataOffset] = static_cast<std::uint8_t>((length / 4) << 4);
    out[tcpHeader::flags] = flags;
    storeBe16(out + tcpHeader::window, window);
    // Left at zero for the caller to fill in, since the sum also covers the addresses and payload,
    // which are not known here.
    storeBe16(out + tcpHeader::checksum, 0);
    storeBe16(out + tcpHeader::urgent, 0);
    return length;
}

bool verifyTcpChecksum(const ipv6Packet& packet) {
    // The sum runs over the stored checksum too, so an intact segment comes out as 0. The caller
    // must already know that the packet carries TCP.
    return upperLayerChecksum(packet.source, packet.destination, protocol::tcp, packet.payload) == 0;
}

base::result<icmpv6Echo> icmpv6Echo::parse(const ipv6Packet& packet) {
    auto bytes = packet.payload;
    if (bytes.size() < headerLength) return base::fail("icmpv6: message too short");
    if (upperLayerChecksum(packet.source, packet.destination, protocol::icmpv6, bytes) != 0) {
        return base::fail("icmpv6: bad checksum");
    }
    icmpv6Echo e;
    e.type = bytes[0];
    if (e.type != icmpv6Type::echoRequest && e.type != icmpv6Type::echoReply) return base::fail("icmpv6: not echo");
    if (bytes[1] != 0) return base::fail("icmpv6: bad code");
    e.identifier = loadBe16(bytes.data() + 4);
    e.sequence = loadBe16(bytes.data() + 6);
    e.data = bytes.subspan(headerLength);
    return e;
}

void icmpv6Echo::emit(std::uint8_t* out, const ipv6Address& source, const ipv6Address& destination) const {
    out[0] = type;
    out[1] = 0;
    storeBe16(out + 2, 0);
    storeBe16(out + 4, identifier);
    storeBe16(out + 6, sequence);
    // The data may overlap the output, as when a reply is built over the request it was parsed
    // from, hence memmove. Empty data is skipped because its pointer may be null.
    if (!data.empty()) std::memmove(out + headerLength, data.data(), data.size());
    std::span<const std::uint8_t> whole(out, headerLength + data.size());
    auto sum = pseudoHeaderSum(source, destination, protocol::icmpv6, static_cast<std::uint32_t>(whole.size()));
    // The sum covers the whole message including the checksum field, so that field had to be
    // zeroed and the data put in place before this point.
    storeChecksum(out + 2, checksumFinish(checksumAdd(sum, whole)));
}

}  // namespace netstack
