// The login packet's length rules on a real stream, and the login record's text in both directions.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <string>
#include <vector>

#include "testing/loop.h"
#include "corvane/secure/login.h"
#include "corvane/secure/packet.h"

namespace corvane {
namespace {

using bytes = std::vector<std::uint8_t>;
using asio::local::stream_protocol;

bytes textBytes(std::string_view s) { return bytes(s.begin(), s.end()); }

struct streamPair {
    asio::io_context io;
    stream_protocol::socket a{io}, b{io};
    streamPair() { asio::local::connect_pair(a, b); }
    // Everything b has received so far, once a is closed.
    bytes drainB() {
        a.close();
        bytes out(70000);
        asio::error_code ec;
        std::size_t n = asio::read(b, asio::buffer(out), ec);
        out.resize(n);
        return out;
    }
};

TEST(packet, lengthRules) {
    struct row {
        std::uint8_t hi, lo;
        bool ok;
    } rows[] = {{0, 0, false}, {0, 1, true}, {0x10, 0x00, true}, {0x10, 0x01, false}, {0xff, 0xff, false}};
    for (auto r : rows) {
        SCOPED_TRACE(int(r.hi) * 256 + r.lo);
        std::array<std::uint8_t, 2> head{r.hi, r.lo};
        auto n = packetLength(head);
        ASSERT_EQ(n.has_value(), r.ok);
        if (!r.ok) {
            EXPECT_EQ(n.error().message(), "invalid packet");
        }
    }
}

TEST(packet, writesLengthAndBodyAndRefusesOverLimit) {
    streamPair p;
    bytes body(4096, 'x');
    ASSERT_TRUE(runTask(p.io, writePacket(p.a, body)));
    auto tooLarge = runTask(p.io, writePacket(p.a, bytes(4097, 'y')));
    ASSERT_FALSE(tooLarge);
    EXPECT_EQ(tooLarge.error().message(), "packet too large");
    auto got = p.drainB();
    ASSERT_EQ(got.size(), 2u + 4096u);  // the refused packet wrote nothing
    EXPECT_EQ(got[0], 0x10);
    EXPECT_EQ(got[1], 0x00);
}

TEST(packet, readsOnePacketAndLeavesWhatFollows) {
    streamPair p;
    bytes wire{0, 3, 'a', 'b', 'c', 0xee};
    asio::write(p.a, asio::buffer(wire));
    auto got = runTask(p.io, readPacket(p.b));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, textBytes("abc"));
    std::uint8_t next = 0;
    asio::read(p.b, asio::buffer(&next, 1));
    EXPECT_EQ(next, 0xee);
}

TEST(packet, readFailures) {
    struct row {
        const char* name;
        bytes wire;
        const char* error;  // nullptr: the stream's own end-of-input error
    } rows[] = {
        {"zero length", {0, 0}, "invalid packet"},
        {"over 4096", {0x10, 0x01}, "invalid packet"},
        {"ends in the header", {0}, nullptr},
        {"ends in the body", {0, 5, 'a', 'b'}, nullptr},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        streamPair p;
        asio::write(p.a, asio::buffer(r.wire));
        p.a.close();
        auto got = runTask(p.io, readPacket(p.b));
        ASSERT_FALSE(got);
        if (r.error) {
            EXPECT_EQ(got.error().message(), r.error);
        } else {
            EXPECT_EQ(got.error().code(), asio::error::eof);
        }
    }
}

TEST(loginRecord, encodesCompactPublicFirst) {
    EXPECT_EQ(encodeLogin({std::string(64, 'a'), "t\"o\\k"}),
              R"({"public":")" + std::string(64, 'a') + R"(","token":"t\"o\\k"})");
    // 88 bytes around an empty token with a 64-character key.
    EXPECT_EQ(encodeLogin({std::string(64, 'a'), ""}).size(), 88u);
    // Bytes that are not UTF-8 still give valid JSON.
    EXPECT_EQ(encodeLogin({"k", std::string("\xff", 1)}), "{\"public\":\"k\",\"token\":\"\xEF\xBF\xBD\"}");
}

TEST(loginRecord, decodes) {
    std::string t256(256, 't'), t257(257, 't');
    struct row {
        std::string text;
        bool ok;
        std::string pub, token;
    } rows[] = {
        {R"({"public":"AB","token":"x"})", true, "AB", "x"},
        {R"({"PUBLIC":"ab","Token":"x","extra":[1,{"a":2}]})", true, "ab", "x"},
        {R"({"token":"x"})", true, "", "x"},
        {R"({"public":null,"token":"x"})", true, "", "x"},
        {R"({"public":"a","pUbLiC":"b"})", true, "b", ""},
        {"null", true, "", ""},
        {R"({"public":"a","token":")" + t256 + "\"}", true, "a", t256},
        {R"({"public":"a","token":")" + t257 + "\"}", false, "", ""},
        {R"({"public":1,"token":"x"})", false, "", ""},
        {R"(["public","x"])", false, "", ""},
        {R"({"public":"a")", false, "", ""},
        {"", false, "", ""},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.text.substr(0, 60));
        auto got = decodeLogin(textBytes(r.text));
        ASSERT_EQ(got.has_value(), r.ok);
        if (!r.ok) {
            EXPECT_EQ(got.error().message(), "unauthorized");
            continue;
        }
        EXPECT_EQ(got->publicKey, r.pub);
        EXPECT_EQ(got->token, r.token);
    }
}

}  // namespace
}  // namespace corvane
