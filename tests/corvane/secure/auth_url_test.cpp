// The account service URL check: only URLs that libcurl will send to 127.0.0.1 over plain HTTP pass.
#include <gtest/gtest.h>

#include <string>

#include "corvane/secure/auth_url.h"

namespace corvane {
namespace {

TEST(AccountServiceUrl, OnlyPlainLoopbackPasses) {
    using namespace std::string_literals;
    struct row {
        std::string url;
        bool passes;
    } rows[] = {
        {"http://127.0.0.1:18788", true},
        {"http://127.0.0.1:80/api/v1", true},
        {"http://127.0.0.1:18788/", true},
        // user-info: the host curl connects to is the part after '@'
        {"http://127.0.0.1:@other.host:8080", false},
        {"http://127.0.0.1:x@other.host", false},
        {"http://127.0.0.1:18788@other.host", false},
        {"http://127.0.0.1:pass@127.0.0.1:18788", false},
        {"http://127.0.0.1:;login@other.host", false},
        // percent-encoding before the path
        {"http://127.0.0.1:%40other.host", false},
        {"http://127.0.0.1:1%2F@other.host", false},
        {"http://127.0.0.1:18788/%2e%2e/relay", true},  // in the path it is only a path
        // bytes curl might read another way
        {"http://127.0.0.1:18788\\@other.host", false},
        {"http://127.0.0.1:18788 @other.host", false},
        {"http://127.0.0.1:18788\t", false},
        {"http://127.0.0.1:18788\0@other.host"s, false},
        {"http://127.0.0.1:18788/\xff", false},
        // query and fragment would swallow the request's path
        {"http://127.0.0.1:18788?x=1", false},
        {"http://127.0.0.1:18788#x", false},
        // scheme, host and port forms
        {"HTTP://127.0.0.1:18788", false},
        {"https://127.0.0.1:18788", false},
        {"http://localhost:18788", false},
        {"http://[::1]:18788", false},
        {"http://[::ffff:127.0.0.1]:18788", false},
        {"http://127.0.0.1", false},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1:0x50", false},
        {"http://127.0.0.1:99999", false},
        {"http://127.0.0.1.other.host:80", false},
        {"http://127.0.0.1:80.other.host", false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.url);
        auto got = checkAccountServiceUrl(r.url);
        EXPECT_EQ(got.has_value(), r.passes);
        if (!got) {
            EXPECT_EQ(got.error().message(), "auth API must be loopback");
        }
    }
}

}  // namespace
}  // namespace corvane
