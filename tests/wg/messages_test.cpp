// Byte-exact parsing and emitting of the four message layouts, and refusal of anything else.
#include <gtest/gtest.h>

#include "test_util.h"
#include "wg/messages.h"

namespace {

using namespace wgtest;

// Integers are little-endian on the wire, so the bytes 88 77 66 55 read as 0x55667788. The fields
// add up to 4 + 4 + 4 + 32 + 16 + 16 + 16 = 92 bytes, the only length a response may have.
const std::string responseHex =
    "02000000"                                                          // type 2, reserved zero
    "88776655"                                                          // sender 0x55667788
    "44332211"                                                          // receiver 0x11223344
    "cfb82a4c40ec91c20e0c4c131a3bdb7933b30187945a5205f25d5faa6eb68e67"  // ephemeral
    "56b8df74c1900274999e9e40b6330635"                                  // sealed empty payload
    "de0b96b03369a70582ac6e73b88c8211"                                  // mac1
    "00000000000000000000000000000000";                                 // mac2

TEST(Messages, ResponseRoundTrip) {
    auto bytes = unhex(responseHex);
    auto m = wg::responseMessage::parse(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sender, 0x55667788u);
    EXPECT_EQ(m->receiver, 0x11223344u);
    EXPECT_EQ(base::hexEncode(m->mac1), "de0b96b03369a70582ac6e73b88c8211");
    std::array<std::uint8_t, wg::responseSize> out;
    m->emit(out);
    // Comparing the whole message also covers the fields not checked one by one, such as the
    // ephemeral key, the reserved bytes and the zero mac2.
    EXPECT_EQ(base::hexEncode(out), responseHex);
}

TEST(Messages, InitiationAndCookieRoundTrip) {
    std::vector<std::uint8_t> init(wg::initiationSize);
    // Each byte holds its own index, so a field that is shifted or swapped shows up in the
    // comparison. The loop starts at 4 because the first word must stay type 1 with zero reserved
    // bytes. Bytes 4 to 7 are 04 05 06 07, which gives the sender 0x07060504.
    for (std::size_t i = 4; i < init.size(); ++i) init[i] = static_cast<std::uint8_t>(i);
    init[0] = 1;
    auto m = wg::initiationMessage::parse(init);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->sender, 0x07060504u);
    std::array<std::uint8_t, wg::initiationSize> out;
    m->emit(out);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), init.begin()));

    std::vector<std::uint8_t> cookie(wg::cookieReplySize, 0xaa);
    cookie[0] = 3;
    // The fill value would leave the reserved bytes nonzero, and parse refuses that.
    cookie[1] = cookie[2] = cookie[3] = 0;
    auto c = wg::cookieReplyMessage::parse(cookie);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->receiver, 0xaaaaaaaau);
    std::array<std::uint8_t, wg::cookieReplySize> cout;
    c->emit(cout);
    EXPECT_TRUE(std::equal(cout.begin(), cout.end(), cookie.begin()));
}

TEST(Messages, TransportView) {
    // The smallest transport message: a header of 16 bytes, then 16 sealed bytes, which are just
    // the authentication tag of an empty payload. The spaces are dropped by unhex.
    auto bytes = unhex("04000000 88776655 0100000000000000 2ef3fbb965dc64d0cb4338f49b97e82c");
    auto v = wg::transportView::parse(bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->receiver(), 0x55667788u);
    EXPECT_EQ(v->counter(), 1u);
    EXPECT_EQ(v->sealed().size(), 16u);
    std::vector<std::uint8_t> header(16);
    // Only the header is written here, so the comparison stops after 16 bytes and leaves out the
    // sealed part.
    wg::transportView::emitHeader(header, 0x55667788u, 1);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
}

TEST(Messages, RefusesWrongLengthsTypesAndReservedBytes) {
    struct row {
        const char* name;
        // Written out lowest byte first: 0x00000101 becomes 01 01 00 00, a valid initiation type
        // and length spoilt only by a reserved byte.
        std::uint32_t firstWord;
        std::size_t size;
    };
    const row rows[] = {
        {"empty", 0, 0},
        {"short word", 1, 3},
        {"initiation short", 1, 147},
        {"initiation long", 1, 149},
        {"response short", 2, 91},
        {"response long", 2, 93},
        {"cookie short", 3, 63},
        {"cookie long", 3, 65},
        {"transport short", 4, 31},
        {"type zero", 0, 148},
        {"type five", 5, 148},
        {"reserved byte set", 0x00000101, 148},
        {"reserved high byte", 0x01000004, 64},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::uint8_t> b(r.size);
        // The bound keeps the rows of zero and three bytes from being written past their end.
        for (std::size_t i = 0; i < std::min<std::size_t>(4, r.size); ++i)
            b[i] = static_cast<std::uint8_t>(r.firstWord >> (8 * i));
        // Each parser is called directly on every row, so each must check length, type and
        // reserved bytes itself and not count on classify having run before.
        EXPECT_FALSE(wg::classify(b));
        EXPECT_FALSE(wg::initiationMessage::parse(b));
        EXPECT_FALSE(wg::responseMessage::parse(b));
        EXPECT_FALSE(wg::cookieReplyMessage::parse(b));
        EXPECT_FALSE(wg::transportView::parse(b));
    }
    std::vector<std::uint8_t> keepalive(32);
    keepalive[0] = 4;
    EXPECT_EQ(wg::classify(keepalive), wg::messageType::transport);
    // Growing the vector keeps the first bytes, so the type is still 4. Transport messages have a
    // least length but no fixed one, unlike the other three kinds.
    keepalive.resize(2000);
    EXPECT_EQ(wg::classify(keepalive), wg::messageType::transport);
}

}  // namespace
