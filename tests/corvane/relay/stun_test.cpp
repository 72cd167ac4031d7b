// The discovery responder's reply to each request form.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "corvane/relay/stun.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;

// A literal converts to a string_view only up to its first zero byte, so the ids used below
// contain none.
bytes request(std::string_view text) { return bytes(text.begin(), text.end()); }

TEST(Stun, RepliesWithTheSourceEndpointText) {
    struct row {
        const char* address;
        std::uint16_t port;
        const char* text;
    };
    // An IPv4-mapped source must be written as plain IPv4. IPv6 goes in brackets with its longest
    // run of zero groups shortened, so the single 0 in the last row stays.
    for (auto [address, port, text] : {row{"192.0.2.1", 600, "192.0.2.1:600"},
                                       row{"::ffff:192.0.2.1", 600, "192.0.2.1:600"},
                                       row{"2001:db8::1", 600, "[2001:db8::1]:600"},
                                       row{"2001:db8:0:1:0:0:0:1", 65535, "[2001:db8:0:1::1]:65535"}}) {
        SCOPED_TRACE(address);
        asio::ip::udp::endpoint from(asio::ip::make_address(address), port);
        auto reply = stunReply(request("cvstun?\x01\x02\x03\x04\x05\x06\x07\x08"), from);
        ASSERT_TRUE(reply);
        // The eight bytes after the prefix must come back unchanged, with only '?' turned into
        // '!'.
        EXPECT_EQ(*reply, request(std::string("cvstun!\x01\x02\x03\x04\x05\x06\x07\x08") + text));
    }
    asio::ip::udp::endpoint v4(asio::ip::make_address("192.0.2.1"), 600);
    EXPECT_EQ(stunReply(request("cvstun?abcdefgh"), v4)->size(), 28u);
}

TEST(Stun, IgnoresAnythingButAFifteenByteRequest) {
    asio::ip::udp::endpoint from(asio::ip::make_address("192.0.2.1"), 600);
    // One byte short, one too long, a reply's prefix, the wrong case, and empty.
    for (auto bad : {"cvstun?abcdefg", "cvstun?abcdefghi", "cvstun!abcdefgh", "CVSTUN?abcdefgh", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(stunReply(request(bad), from));
    }
}

}  // namespace
}  // namespace corvane
