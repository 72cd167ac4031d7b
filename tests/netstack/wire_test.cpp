// Byte-exact tests of the packet views: annotated packets parsed and rebuilt, malformed ones rejected, and
// the fast checksum against the reference.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "base/bytes.h"
#include "netstack/checksum.h"
#include "netstack/seq.h"
#include "netstack/wire.h"

namespace netstack {
namespace {

// fd00::1 -> fd00::2, a SYN from port 50000 to 80 with the options our stack sends.
const std::vector<std::uint8_t> synPacket = {
    0x60, 0x00, 0x00, 0x00,                          // version 6, class 0, flow 0
    0x00, 0x28,                                      // payload length 40
    0x06,                                            // next header: TCP
    0x40,                                            // hop limit 64
    0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,  // source fd00::1
    0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,  // destination fd00::2
    0xc3, 0x50,                                      // source port 50000
    0x00, 0x50,                                      // destination port 80
    0x11, 0x22, 0x33, 0x44,                          // sequence number
    0x00, 0x00, 0x00, 0x00,                          // acknowledgment number
    0xa0,                                            // data offset 10 words
    0x02,                                            // flags: SYN
    0xff, 0xff,                                      // window
    0x46, 0xe2,                                      // checksum
    0x00, 0x00,                                      // urgent pointer
    0x02, 0x04, 0x04, 0xc4,                          // MSS 1220
    0x04, 0x02,                                      // SACK permitted
    0x08, 0x0a, 0, 0, 0, 1, 0, 0, 0, 0,              // timestamps: value 1, echo 0
    0x01,                                            // NOP
    0x03, 0x03, 0x09,                                // window scale 9
};

// Runs one packet both ways: the IPv6 parser yields the payload that the TCP parser reads, then
// the parsed fields alone are used to write the packet again. A field that is misread, or lost
// between parsing and emitting, shows up as a differing byte at the end.
TEST(wire, synParsesAndRebuildsByteForByte) {
    auto ip = ipv6Packet::parse(synPacket);
    ASSERT_TRUE(ip.has_value()) << ip.error().message();
    EXPECT_EQ(ip->protocol, protocol::tcp);
    EXPECT_EQ(ip->hopLimit, 64);
    EXPECT_EQ(ip->payload.size(), 40u);
    EXPECT_TRUE(verifyTcpChecksum(*ip));
    auto seg = tcpSegment::parse(ip->payload);
    ASSERT_TRUE(seg.has_value());
    EXPECT_EQ(seg->sourcePort, 50000);
    EXPECT_EQ(seg->destinationPort, 80);
    // Four different bytes, so a swapped byte order cannot pass by accident.
    EXPECT_EQ(seg->seq, 0x11223344u);
    EXPECT_EQ(seg->flags, tcpFlag::syn);
    // The raw 16-bit field, without the window scale of 9 applied.
    EXPECT_EQ(seg->window, 0xffff);
    EXPECT_EQ(seg->options.mss, 1220);
    EXPECT_TRUE(seg->options.sackPermitted);
    EXPECT_EQ(seg->options.timestamp, (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
    EXPECT_EQ(seg->options.windowScale, 9);
    EXPECT_TRUE(seg->payload.empty());

    std::vector<std::uint8_t> rebuilt(synPacket.size());
    // The TCP header goes right after the 40-byte IPv6 header. Its length is 20 fixed bytes plus
    // 20 of options (MSS 4, SACK permitted 2, timestamps 10, NOP 1, window scale 3), which is the
    // data offset of 10 words.
    std::size_t length = seg->emitHeader(rebuilt.data() + 40);
    ASSERT_EQ(length, 40u);
    emitIpv6Header(rebuilt.data(), ip->source, ip->destination, protocol::tcp, 40);
    // Comes after emitHeader because the sum covers the finished TCP header. The checksum field
    // lies inside the summed range and has to be zero while the sum is taken, or the result would
    // not match the original 0x46e2.
    storeChecksum(rebuilt.data() + 40 + tcpHeader::checksum,
                  upperLayerChecksum(ip->source, ip->destination, protocol::tcp, std::span(rebuilt).subspan(40)));
    // Comparing whole packets also pins the order of the options and the place of the NOP, which
    // the field checks above cannot see.
    EXPECT_EQ(rebuilt, synPacket);
}

TEST(wire, echoRequestParses) {
    std::vector<std::uint8_t> packet = {
        0x60, 0, 0, 0, 0x00, 0x0c, 58, 0x40,             // IPv6: 12 bytes of ICMPv6
        0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
        0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2,
        128, 0,                                           // echo request, code 0
        0x94, 0xae,                                       // checksum
        0x12, 0x34,                                       // identifier
        0x00, 0x01,                                       // sequence
        'p', 'i', 'n', 'g',                               // data
    };
    auto ip = ipv6Packet::parse(packet);
    ASSERT_TRUE(ip.has_value());
    auto echo = icmpv6Echo::parse(*ip);
    ASSERT_TRUE(echo.has_value()) << echo.error().message();
    EXPECT_EQ(echo->identifier, 0x1234);
    EXPECT_EQ(echo->sequence, 1);
    EXPECT_EQ(std::string(echo->data.begin(), echo->data.end()), "ping");
    // Byte 43 is the low half of the ICMPv6 checksum (40 bytes of IPv6 header, then type, code,
    // checksum), so 0xae becomes 0xaf. The IPv6 header has no checksum of its own, so the outer
    // parse still succeeds and the echo parser reports the error.
    packet[43] ^= 1;
    EXPECT_EQ(icmpv6Echo::parse(*ipv6Packet::parse(packet)).error().message(), "icmpv6: bad checksum");
}

TEST(wire, malformedPacketsAreRejectedWithTheirReason) {
    struct row {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> mutate;
        const char* error;
    };
    // Each row breaks one thing in the valid SYN: 39 bytes is one less than the fixed IPv6 header,
    // and 0x29 announces 41 payload bytes where 40 follow. The last two change only the next
    // header field.
    std::vector<row> rows = {
        {"short", [](auto& p) { p.resize(39); }, "ipv6: packet too short"},
        {"version 4", [](auto& p) { p[0] = 0x45; }, "ipv6: not version 6"},
        {"length past end", [](auto& p) { p[5] = 0x29; }, "ipv6: payload truncated"},
        {"fragment", [](auto& p) { p[6] = protocol::fragment; }, "ipv6: fragments not supported"},
        {"routing", [](auto& p) { p[6] = protocol::routing; }, "ipv6: routing header not supported"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh copy per row, so mutations do not add up and each error has a single cause.
        auto p = synPacket;
        r.mutate(p);
        auto parsed = ipv6Packet::parse(p);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error().message(), r.error);
    }
}

TEST(wire, paddingOnlyOptionsHeaderIsSkipped) {
    // Hop-by-hop header with a PadN option in front of the TCP segment.
    auto p = synPacket;
    // Next header TCP, length 0 (meaning 8 bytes in total), then PadN with 4 bytes of padding: 2 +
    // 2 + 4 = 8.
    std::vector<std::uint8_t> hopByHop = {protocol::tcp, 0, 1, 4, 0, 0, 0, 0};
    p.insert(p.begin() + 40, hopByHop.begin(), hopByHop.end());
    p[6] = protocol::hopByHop;
    // The payload length now counts the extension header too: 8 + 40 = 48.
    p[5] = 0x30;
    auto ip = ipv6Packet::parse(p);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->protocol, protocol::tcp);
    // Holds with the original checksum only if the pseudo-header uses the TCP length of 40 and
    // protocol TCP, not the 48 and hop-by-hop of the IPv6 header.
    EXPECT_TRUE(verifyTcpChecksum(*ip));
    p[42] = 5;  // a real option (router alert) instead of padding
    EXPECT_EQ(ipv6Packet::parse(p).error().message(), "ipv6: unsupported option");
}

TEST(wire, malformedTcpOptionsAreRejected) {
    struct row {
        std::vector<std::uint8_t> options;
        const char* error;  // nullptr: accepted
    };
    // The rows are bare option bytes without a TCP header. In the third, three NOPs are stepped
    // over one byte at a time before kind 8 is found at the very end; in the fourth, the option
    // claims 10 bytes and only 4 exist.
    std::vector<row> rows = {
        {{2, 0, 0, 0}, "tcp: bad option length"},       // length 0 would loop forever
        {{2, 1, 0, 0}, "tcp: bad option length"},       // length 1 likewise
        {{1, 1, 1, 8}, "tcp: option truncated"},         // kind with no length byte
        {{8, 10, 0, 0}, "tcp: option truncated"},        // runs past the header
        {{3, 3, 40, 0}, nullptr},                        // scale above 14 is clamped
        {{0, 2, 4, 0}, nullptr},                         // end of list: the rest is ignored
        {{99, 4, 0, 0}, nullptr},                        // unknown kinds are skipped
    };
    for (const auto& r : rows) {
        auto parsed = tcpOptions::parse(r.options);
        if (r.error) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_EQ(parsed.error().message(), r.error);
        } else {
            ASSERT_TRUE(parsed.has_value());
            // Of the accepted rows only the one with scale 40 carries this option, and it must
            // come out as the maximum.
            if (parsed->windowScale) {
                EXPECT_EQ(*parsed->windowScale, maxWindowScale);
            }
        }
    }
}

TEST(wire, fastChecksumMatchesReferenceOnRandomLengths) {
    // A fixed seed, so a failing length comes back on every run.
    std::mt19937 random(7);
    std::vector<std::uint8_t> data(1400);
    for (int i = 0; i < 500; ++i) {
        // 0 to 1300, which takes in empty and odd lengths; an odd one leaves a last byte without a
        // partner in the 16-bit sum.
        std::size_t length = random() % 1301;
        // Refills the whole buffer, not just the first `length` bytes, so a sum that reads past
        // the span picks up random data and is likely to differ.
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        std::span<const std::uint8_t> span(data.data(), length);
        std::uint8_t stored[2];
        // Compares the bytes as stored in a packet, so the byte order written by storeChecksum is
        // tested along with the sum.
        storeChecksum(stored, checksumFinish(checksumAdd(0, span)));
        ASSERT_EQ(base::loadBe16(stored), checksumReference(span)) << length;
    }
}

TEST(wire, sequenceComparisonsWrap) {
    // 0x10 lies 0x20 past 0xfffffff0 once the 32-bit counter wraps, so it is the later one
    // although its plain value is smaller.
    EXPECT_TRUE(seqLt(0xfffffff0u, 0x10u));
    EXPECT_TRUE(seqGt(0x10u, 0xfffffff0u));
    // The offset from the start 0xfffffff0 is 0x20 modulo 2^32, and 0x20 is the candidate nearest
    // to the hint 5. The next line goes back the other way.
    EXPECT_EQ(unwrapSeq(0x00000010u, 0xfffffff0u, 5), 0x20);
    EXPECT_EQ(wrapSeq(0x20, 0xfffffff0u), 0x10u);
    // Offsets that fit 0xffffff00 lie 2^32 apart; the one expected is only 256 below the hint of
    // 2^32, so the result has to follow the hint and may be less than it.
    EXPECT_EQ(unwrapSeq(0xffffff00u, 0u, std::int64_t{1} << 32), (std::int64_t{1} << 32) - 256);
}

}  // namespace
}  // namespace netstack
