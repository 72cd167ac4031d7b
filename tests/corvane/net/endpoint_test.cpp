// Endpoint texts, host:port splitting and the listen helpers.
#include <gtest/gtest.h>

#include <asio.hpp>

#include "corvane/net/endpoint.h"

namespace corvane {
namespace {

TEST(RelayListen, SplitsHostAndPort) {
    struct row {
        const char* text;
        const char* host;
        const char* port;
        const char* error;
    };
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
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, host);
        EXPECT_EQ(r->second, port);
    }
}

TEST(RelayListen, EmptyHostTakesEveryAddressAndPortZeroDiffers) {
    asio::io_context io;
    auto ln = listenTcp(io, ":0");
    ASSERT_TRUE(ln) << ln.error().message();
    EXPECT_TRUE(ln->local_endpoint().address().is_unspecified());
    auto bad = listenTcp(io, "127.0.0.1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace corvane
