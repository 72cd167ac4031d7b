// Endpoint texts, host:port splitting and the listen helpers.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "corvane/net/endpoint.h"

namespace corvane {
namespace {

TEST(SplitHostPort, SplitsHostAndPort) {
    struct row {
        const char* text;
        const char* host;
        const char* port;
        const char* error;
    };
    // Splitting works on the text alone: "http" comes back as it is, with no service lookup, and
    // the brackets around an IPv6 host are removed. Without brackets "::1:7000" is refused, as the
    // port cannot be told from the address.
    for (auto [text, host, port, error] : {
             row{":7000", "", "7000", nullptr},
             row{"127.0.0.1:0", "127.0.0.1", "0", nullptr},
             row{"[::1]:7000", "::1", "7000", nullptr},
             row{"localhost:http", "localhost", "http", nullptr},
             row{"7000", nullptr, nullptr, "address 7000: missing port in address"},
             row{"::1:7000", nullptr, nullptr, "address ::1:7000: too many colons in address"},
             row{"[::1:7000", nullptr, nullptr, "address [::1:7000: missing ']' in address"},
         }) {
        SCOPED_TRACE(text);
        auto r = splitHostPort(text);
        if (error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), error);
            // The host and port of a failing row are null pointers, so the comparisons below must
            // not be reached.
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, host);
        EXPECT_EQ(r->second, port);
    }
}

TEST(Listen, EmptyHostListensOnEveryAddress) {
    asio::io_context io;
    auto ln = listenTcp(io, ":0");
    ASSERT_TRUE(ln) << ln.error().message();
    EXPECT_TRUE(ln->local_endpoint().address().is_unspecified());
    // Port 0 asks the system for a free port, so the bound socket has to report a real one.
    EXPECT_NE(ln->local_endpoint().port(), 0);
    auto udp = listenUdp(io, ":0");
    ASSERT_TRUE(udp) << udp.error().message();
    EXPECT_TRUE(udp->local_endpoint().address().is_unspecified());
}

TEST(Listen, PortIsDecimalInRangeOrAServiceName) {
    asio::io_context io;
    // Large numbers must be refused before they are narrowed: cut to 16 bits, 65536 would become 0
    // and 70000 would become 4464, and the listener would open on a port nobody asked for. An
    // empty port is an error too, not another way to write 0.
    for (std::string listen : {":65536", ":70000", ":4294967296", "127.0.0.1: 80", ":+80", ":-1", ":0x50", ":1e3",
                               "127.0.0.1:", ":8o"}) {
        SCOPED_TRACE(listen);
        auto ln = listenTcp(io, listen);
        ASSERT_FALSE(ln);
        // The listen text appears twice because the address error, which already quotes it, is
        // wrapped by the listen helper. A missing port, below, is wrapped in the same way.
        EXPECT_EQ(ln.error().message(), "listen tcp " + listen + ": address " + listen + ": invalid port");
        auto udp = listenUdp(io, listen);
        ASSERT_FALSE(udp);
        EXPECT_EQ(udp.error().message(), "listen udp " + listen + ": address " + listen + ": invalid port");
    }
    auto missing = listenTcp(io, "127.0.0.1");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
    auto unknown = listenTcp(io, "127.0.0.1:no-such-service");
    EXPECT_FALSE(unknown);
    auto ln = listenTcp(io, "127.0.0.1:0000000");  // leading zeros are still decimal
    ASSERT_TRUE(ln) << ln.error().message();
}

TEST(Endpoint, ParsesLiteralAddressesOnly) {
    struct row {
        const char* text;
        const char* parsed;  // endpointText of the result, or nullptr when refused
    };
    // No name is looked up, so "localhost" is refused. Brackets are required around IPv6 and
    // refused around IPv4, and an IPv4 part with a leading zero, such as "01", is not accepted
    // because some parsers read it as octal.
    const row rows[] = {
        {"192.0.2.1:600", "192.0.2.1:600"},
        {"[2001:db8::1]:600", "[2001:db8::1]:600"},
        {"[::ffff:192.0.2.1]:600", "192.0.2.1:600"},  // unmapped
        {"[2001:db8::1]:65535", "[2001:db8::1]:65535"},
        {"192.0.2.1:65536", nullptr},
        {"192.0.2.1:", nullptr},
        {"192.0.2.1:+6", nullptr},
        {"192.0.2.1", nullptr},
        {"2001:db8::1:600", nullptr},
        {"[192.0.2.1]:600", nullptr},
        {"localhost:600", nullptr},
        {"192.0.2.01:600", nullptr},
        {"", nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto ep = parseEndpoint(r.text);
        if (!r.parsed) {
            ASSERT_FALSE(ep);
            EXPECT_EQ(ep.error().message(), "invalid endpoint");
            continue;
        }
        ASSERT_TRUE(ep);
        EXPECT_EQ(endpointText(*ep), r.parsed);
    }
}

TEST(Endpoint, UnmapAndText) {
    // Asio treats an IPv4-mapped IPv6 address and the plain IPv4 address as different, so the same
    // peer would not compare equal until it is unmapped. A real IPv6 address has to pass through
    // unchanged.
    auto mapped = asio::ip::make_address("::ffff:10.1.2.3");
    EXPECT_EQ(unmap(mapped), asio::ip::make_address("10.1.2.3"));
    EXPECT_EQ(unmap(asio::ip::make_address("2001:db8::1")), asio::ip::make_address("2001:db8::1"));
    asio::ip::udp::endpoint ep(mapped, 7);
    EXPECT_EQ(unmap(ep), asio::ip::udp::endpoint(asio::ip::make_address("10.1.2.3"), 7));
    // endpointText unmaps by itself, so a caller may hand it the mapped endpoint directly.
    EXPECT_EQ(endpointText(ep), "10.1.2.3:7");
    // The longest run of zero groups shrinks to "::" while the single zero before it stays. The
    // brackets keep the port apart from the address.
    EXPECT_EQ(endpointText(asio::ip::make_address("2001:db8:0:1:0:0:0:1"), 65535), "[2001:db8:0:1::1]:65535");
}

}  // namespace
}  // namespace corvane
