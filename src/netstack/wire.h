// Checked views and plain values for the packets the stack reads and writes: IPv6, TCP (with its options)
// and ICMPv6 echo. Parsing validates every length before anything is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "netstack/types.h"

namespace netstack {

namespace ipv6Header {
constexpr std::size_t versionClassFlow = 0;
constexpr std::size_t payloadLength = 4;
constexpr std::size_t nextHeader = 6;
constexpr std::size_t hopLimit = 7;
constexpr std::size_t source = 8;
constexpr std::size_t destination = 24;
constexpr std::size_t length = 40;
}  // namespace ipv6Header

namespace protocol {
constexpr std::uint8_t hopByHop = 0;
constexpr std::uint8_t tcp = 6;
constexpr std::uint8_t routing = 43;
constexpr std::uint8_t fragment = 44;
constexpr std::uint8_t icmpv6 = 58;
constexpr std::uint8_t noNext = 59;
constexpr std::uint8_t destinationOptions = 60;
}  // namespace protocol

constexpr std::uint8_t defaultHopLimit = 64;

// An IPv6 packet with its extension headers skipped: the upper-layer protocol and its bytes.
struct ipv6Packet {
    ipv6Address source{};
    ipv6Address destination{};
    std::uint8_t hopLimit = 0;
    std::uint8_t protocol = 0;
    std::span<const std::uint8_t> payload;  // the upper-layer packet, trimmed to the payload length

    // Rejects short packets, a version other than 6, a payload length beyond the bytes that arrived,
    // fragments, routing headers, and options headers carrying anything but padding.
    [[nodiscard]] static base::result<ipv6Packet> parse(std::span<const std::uint8_t> packet);
};

// Writes a 40-byte IPv6 header.
void emitIpv6Header(std::uint8_t* out, const ipv6Address& source, const ipv6Address& destination,
                    std::uint8_t nextHeader, std::uint16_t payloadLength, std::uint8_t hopLimit = defaultHopLimit);

namespace tcpFlag {
constexpr std::uint8_t fin = 0x01;
constexpr std::uint8_t syn = 0x02;
constexpr std::uint8_t rst = 0x04;
constexpr std::uint8_t psh = 0x08;
constexpr std::uint8_t ack = 0x10;
constexpr std::uint8_t urg = 0x20;
}  // namespace tcpFlag

namespace tcpHeader {
constexpr std::size_t sourcePort = 0;
constexpr std::size_t destinationPort = 2;
constexpr std::size_t sequence = 4;
constexpr std::size_t acknowledgment = 8;
constexpr std::size_t dataOffset = 12;
constexpr std::size_t flags = 13;
constexpr std::size_t window = 14;
constexpr std::size_t checksum = 16;
constexpr std::size_t urgent = 18;
constexpr std::size_t length = 20;
constexpr std::size_t maxLength = 60;
}  // namespace tcpHeader

namespace tcpOption {
constexpr std::uint8_t end = 0;
constexpr std::uint8_t nop = 1;
constexpr std::uint8_t mss = 2;
constexpr std::uint8_t windowScale = 3;
constexpr std::uint8_t sackPermitted = 4;
constexpr std::uint8_t sack = 5;
constexpr std::uint8_t timestamp = 8;
}  // namespace tcpOption

constexpr std::uint8_t maxWindowScale = 14;
constexpr std::size_t maxSackBlocks = 4;

struct sackBlock {
    std::uint32_t left = 0;   // first sequence number
    std::uint32_t right = 0;  // one past the last
    bool operator==(const sackBlock&) const = default;
};

struct tcpOptions {
    std::optional<std::uint16_t> mss;
    std::optional<std::uint8_t> windowScale;  // clamped to 14
    bool sackPermitted = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> timestamp;  // value, echo reply
    std::array<sackBlock, maxSackBlocks> sack{};
    std::uint8_t sackCount = 0;

    // Parses the option bytes; a malformed list (length 0 or 1, running past the end) is an error.
    [[nodiscard]] static base::result<tcpOptions> parse(std::span<const std::uint8_t> bytes);
    // Length of the emitted options, padded to a multiple of 4.
    [[nodiscard]] std::size_t emittedLength() const;
    // Writes the options (NOP-aligned, padded); returns the length written.
    std::size_t emit(std::uint8_t* out) const;
};

// A TCP segment: header fields in host order, options, and the payload bytes.
struct tcpSegment {
    std::uint16_t sourcePort = 0;
    std::uint16_t destinationPort = 0;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 0;
    tcpOptions options;
    std::span<const std::uint8_t> payload;

    [[nodiscard]] bool has(std::uint8_t flag) const { return (flags & flag) != 0; }
    // Sequence space the segment occupies (payload plus one each for SYN and FIN).
    [[nodiscard]] std::uint32_t length() const {
        return static_cast<std::uint32_t>(payload.size()) + (has(tcpFlag::syn) ? 1 : 0) + (has(tcpFlag::fin) ? 1 : 0);
    }

    // Parses a segment (header, options, payload). The checksum is not checked here: see verifyTcpChecksum.
    [[nodiscard]] static base::result<tcpSegment> parse(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::size_t headerLength() const { return tcpHeader::length + options.emittedLength(); }
    // Writes header and options with a zero checksum; returns the header length.
    std::size_t emitHeader(std::uint8_t* out) const;
};

[[nodiscard]] bool verifyTcpChecksum(const ipv6Packet& packet);

namespace icmpv6Type {
constexpr std::uint8_t echoRequest = 128;
constexpr std::uint8_t echoReply = 129;
}  // namespace icmpv6Type

struct icmpv6Echo {
    std::uint8_t type = 0;
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::span<const std::uint8_t> data;

    static constexpr std::size_t headerLength = 8;
    // Accepts only echo request and reply messages with a valid checksum.
    [[nodiscard]] static base::result<icmpv6Echo> parse(const ipv6Packet& packet);
    // Writes the message with its checksum; out must hold headerLength + data.size() bytes.
    void emit(std::uint8_t* out, const ipv6Address& source, const ipv6Address& destination) const;
};

}  // namespace netstack
