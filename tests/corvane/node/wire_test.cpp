// The node's wire texts and bytes: disco messages, endpoint literals, call-me-maybe payloads,
// discovery replies, the UDP dispatch prefixes and the duration text of the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/node/call_me.h"
#include "corvane/node/discovery.h"
#include "corvane/node/disco.h"
#include "corvane/net/endpoint.h"
#include "corvane/node/readers.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;

// Copies the characters one for one. A view of a literal ends before its terminating zero, and a
// view of a std::string keeps the zeros inside it.
bytes textBytes(std::string_view s) { return {s.begin(), s.end()}; }
// make_address throws on text that is no address, so a typo in a test fails it instead of
// comparing a wrong endpoint.
udpEndpoint ep(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

// The whole message is 6 + 32 + 12 + 16 = 66 bytes, with no length field in it.
TEST(discoWireTest, PingLayoutAndMac) {
    key psk, sender;
    psk.bytes.fill(0x55);
    sender.bytes.fill(0xb0);
    txid id;
    // The bytes 1 to 12 all differ, so a reversed or shifted txid shows, which one repeated value
    // would hide.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i + 1);
    bytes expected = textBytes("cvping");                                  // magic
    expected.insert(expected.end(), 32, 0xb0);                             // sender
    for (std::uint8_t i = 1; i <= 12; ++i) expected.push_back(i);          // txid
    // Fixed bytes rather than a call to the code under test, which would agree with its own
    // mistake. They hold for the psk filled with 0x55 and must be computed anew if it changes.
    for (std::uint8_t b : {0x56, 0x28, 0xfd, 0x8c, 0x2d, 0xde, 0x93, 0x94,  // HMAC-SHA-256, first 16
                           0xdd, 0x41, 0xd7, 0x65, 0x74, 0x6d, 0xcb, 0xa5})
        expected.push_back(b);

    auto emitted = makeDisco(discoKind::ping, psk, sender, id).emit();
    EXPECT_EQ(bytes(emitted.begin(), emitted.end()), expected);
    auto parsed = discoMessage::parse(expected);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->kind, discoKind::ping);
    EXPECT_EQ(parsed->sender, sender);
    EXPECT_EQ(parsed->id, id);

    // Only the first six bytes change. parse is given no psk and so cannot check the MAC: the one
    // left over from the ping does not stop this from parsing as a pong.
    auto pong = expected;
    std::copy_n("cvpong", 6, pong.begin());
    EXPECT_EQ(discoMessage::parse(pong)->kind, discoKind::pong);
    // One byte less and one more than 66: the size must match exactly. Growing to 67 appends a
    // zero and leaves the first 66 bytes as they were.
    for (std::size_t size : {65u, 67u}) {
        auto wrong = expected;
        wrong.resize(size);
        EXPECT_FALSE(discoMessage::parse(wrong)) << size;
    }
    auto other = expected;
    other[5] = 'x';
    EXPECT_FALSE(discoMessage::parse(other));
}

// An IPv6 address goes in brackets, so that the colon before the port differs from those of the
// address. No candidates give an empty text.
TEST(callMeWireTest, PayloadJoinsCandidatesInOrder) {
    std::vector<udpEndpoint> candidates{ep("198.51.100.4", 600), ep("192.168.1.20", 41641), ep("2001:db8::20", 41641)};
    EXPECT_EQ(callMePayload(candidates), "198.51.100.4:600,192.168.1.20:41641,[2001:db8::20]:41641");
    EXPECT_EQ(callMePayload({}), "");
}

TEST(callMeWireTest, ParsingSkipsWhatIsNoLiteralEndpoint) {
    // Of the five pieces, the name, the empty one and the word without a port are dropped; the two
    // literals stay in their order. A bad piece does not void the rest.
    auto got = parseCallMe(textBytes("192.0.2.1:5,[2001:db8::1]:6,example:7,,junk"));
    EXPECT_EQ(got, (std::vector<udpEndpoint>{ep("192.0.2.1", 5), ep("2001:db8::1", 6)}));
    // Names, no port, a port above 65535, IPv6 without brackets, blanks: all skipped.
    EXPECT_EQ(parseCallMe(textBytes("host:5,192.0.2.1,192.0.2.1:65536,2001:db8::1:6, 192.0.2.1:5,192.0.2.2:5")),
              (std::vector<udpEndpoint>{ep("192.0.2.2", 5)}));
    // The zone is a number, so the expected scope id does not depend on the interface names of the
    // machine.
    auto zoned = parseCallMe(textBytes("[fe80::1%1]:5"));
    ASSERT_EQ(zoned.size(), 1u);
    EXPECT_EQ(zoned[0].address().to_v6().scope_id(), 1u);
    // An IPv4-mapped IPv6 address comes out as plain IPv4, and a repeated endpoint is kept: the
    // parser removes no duplicates.
    EXPECT_EQ(parseCallMe(textBytes("[::ffff:192.0.2.1]:5,[::ffff:192.0.2.1]:5")),
              (std::vector<udpEndpoint>{ep("192.0.2.1", 5), ep("192.0.2.1", 5)}));
    EXPECT_TRUE(parseCallMe({}).empty());
}

TEST(callMeWireTest, InterfaceAddressesThatAreOffered) {
    for (auto [address, usable] : std::vector<std::pair<const char*, bool>>{{"127.0.0.1", false},
                                                                           {"127.8.9.10", false},
                                                                           {"::1", false},
                                                                           {"169.254.3.4", false},
                                                                           {"fe80::1", false},
                                                                           {"192.168.1.20", true},
                                                                           {"100.64.0.1", true},
                                                                           {"2001:db8::20", true},
                                                                           {"fd00::1", true}}) {
        EXPECT_EQ(usableInterfaceAddress(asio::ip::make_address(address)), usable) << address;
    }
    // The list depends on the machine and may be empty, so only the rules for what is in it are
    // checked, not that something is.
    for (const auto& local : localAddrs(41641)) {
        EXPECT_EQ(local.port(), 41641);
        EXPECT_TRUE(usableInterfaceAddress(local.address())) << local;
        EXPECT_FALSE(local.address().is_v6() && local.address().to_v6().is_v4_mapped());
    }
}

TEST(discoveryWireTest, RequestAndReply) {
    auto request = stunRequest();
    EXPECT_EQ(std::string(request.begin(), request.begin() + 7), "cvstun?");
    EXPECT_NE(stunRequest(), request);  // fresh random bytes each time

    // The 7 byte prefix and 8 more bytes come before the endpoint, which is text. parseStunReply
    // takes no request, so comparing those 8 bytes with one is left to its caller.
    bytes reply = textBytes("cvstun!12345678");
    EXPECT_FALSE(parseStunReply(reply));  // exactly 15 bytes: no endpoint
    auto v4 = reply;
    for (char c : std::string_view("192.0.2.1:600")) v4.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(parseStunReply(v4), ep("192.0.2.1", 600));
    auto v6 = reply;
    for (char c : std::string_view("[2001:db8::1]:600")) v6.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(parseStunReply(v6), ep("2001:db8::1", 600));
    auto junk = reply;
    junk.push_back('x');
    EXPECT_FALSE(parseStunReply(junk));
    EXPECT_FALSE(parseStunReply(textBytes("cvstun!")));
}

TEST(udpDispatchTest, PrefixRules) {
    struct row {
        std::string datagram;
        udpRule rule;
    };
    // Only the prefix decides: "cvping" alone and "cvpong" with 61 more bytes are no valid 66 byte
    // messages, yet they get their rule, and the size is left to the parser. A prefix one
    // character short counts as a peer datagram. The last row gives its length, as the text would
    // otherwise end at the first zero.
    std::vector<row> rows{
        {"cvstun!", udpRule::stunReply},
        {"cvstun!" + std::string(30, 'x'), udpRule::stunReply},
        {"cvstun", udpRule::peerDatagram},
        {"cvstun?12345678", udpRule::peerDatagram},
        {"cvping", udpRule::ping},
        {"cvping" + std::string(60, 'x'), udpRule::ping},
        {"cvpong" + std::string(61, 'x'), udpRule::pong},
        {"cvpin", udpRule::peerDatagram},
        {"", udpRule::peerDatagram},
        {std::string("\x04\0\0\0", 4), udpRule::peerDatagram},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.datagram);
        EXPECT_EQ(classifyDatagram(textBytes(r.datagram)), r.rule);
    }
}

}  // namespace
}  // namespace corvane
