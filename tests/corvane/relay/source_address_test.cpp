// Source addresses: which connections count as coming from the same place.
#include <gtest/gtest.h>

#include "corvane/relay/source_address.h"

namespace corvane {
namespace {

TEST(SourceAddress, IPv4WholeAndIPv6ByItsSlash64) {
    struct row {
        const char *a, *b;
        bool same;
    } rows[] = {
        {"192.0.2.1", "192.0.2.1", true},
        {"192.0.2.1", "192.0.2.2", false},
        {"192.0.2.1", "::ffff:192.0.2.1", true},  // IPv4 arriving on an IPv6 socket
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:192.0.2.1", "::192.0.2.1", false},  // only the mapped form is IPv4
        {"0.0.0.0", "::", false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(std::string(r.a) + " " + r.b);
        EXPECT_EQ(sourceOf(asio::ip::make_address(r.a)) == sourceOf(asio::ip::make_address(r.b)), r.same);
    }
}

}  // namespace
}  // namespace corvane
