// Hexadecimal and URL-safe Base64 round trips and refusals.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "base/base64url.h"
#include "base/hex.h"
#include "base/key_text.h"

namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
    std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
    EXPECT_EQ(base::hexEncode(bytes), "00abff10");
    EXPECT_EQ(base::hexDecode("00ABff10"), bytes);
    // In turn: an odd length, a letter past f, a trailing space, and a 0x prefix, which has an
    // even length but is refused because x is no digit.
    for (auto bad : {"0", "0g", "0 ", "0x00"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base::hexDecode(bad));
    }
}

TEST(Hex, DecodesIntoTheCallersMemoryOnlyWhatFitsExactly) {
    struct row {
        const char* name;
        std::string_view text;
        std::size_t room;
        std::optional<std::vector<std::uint8_t>> want;  // none: refused
    };
    // The room must equal half the text length, so eight digits fit four bytes and neither three
    // nor five. The ':' row matters because that character directly follows '9' in ASCII, where a
    // range check that is off by one would let it in.
    const row rows[] = {
        {"valid", "00ABff10", 4, std::vector<std::uint8_t>{0x00, 0xab, 0xff, 0x10}},
        {"empty into nothing", "", 0, std::vector<std::uint8_t>{}},
        {"odd length", "00abf", 2, std::nullopt},
        {"bad digit", "00ag", 2, std::nullopt},
        {"bad digit last", "00a:", 2, std::nullopt},
        {"too little room", "00abff10", 3, std::nullopt},
        {"too much room", "00abff10", 5, std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The filler 0x5a occurs in none of the expected results, so a byte the decoder left
        // unwritten shows up in the comparison.
        std::vector<std::uint8_t> out(r.room, 0x5a);
        const bool ok = base::hexDecodeInto(r.text, out);
        ASSERT_EQ(ok, r.want.has_value());
        // After a refusal the contents of out are left unchecked; callers should not rely on them.
        if (ok) {
            EXPECT_EQ(out, *r.want);
        }
    }
}

TEST(KeyText, EveryByteValueInEveryDigitPosition) {
    // The decoder has no branch per character, so check its arithmetic on all 256 byte values.
    const std::string zeros(64, '0');
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        // -1 marks a character that must be refused.
        int want = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        // These are the high and low digit of the first byte and the low digit of the last one.
        for (std::size_t pos : {std::size_t{0}, std::size_t{1}, std::size_t{63}}) {
            auto text = zeros;
            // For c = 0 this puts a NUL inside the text, and from 128 on the value is negative
            // where char is signed; both must be refused like any other non-digit.
            text[pos] = static_cast<char>(c);
            auto k = base::parseKey(text);
            ASSERT_EQ(k.has_value(), want >= 0) << pos;
            if (!k) {
                EXPECT_EQ(k.error().message(), "want 64 hex characters");
                continue;
            }
            // An even position is the high half of its byte: 'a' at position 0 gives 0xa0 in byte
            // 0, while at 63 it gives 0x0a in byte 31.
            int shift = pos % 2 == 0 ? 4 : 0;
            EXPECT_EQ((*k)[pos / 2], want << shift) << pos;
        }
    }
}

TEST(KeyText, RefusesEveryOtherLength) {
    auto hex = base::hexEncode(std::vector<std::uint8_t>(32, 0xab));
    base::bytes32 want;
    want.fill(0xab);
    EXPECT_EQ(base::parseKey(hex).value(), want);
    // The first five have 0, 62, 66, 63 and 65 characters. The last two have the right 64 but
    // begin with a space or 0x, and get the same message.
    for (auto bad : {std::string(), hex.substr(2), hex + "ab", hex.substr(1), hex + "a", " " + hex.substr(1),
                     "0x" + hex.substr(2)}) {
        SCOPED_TRACE(bad);
        auto k = base::parseKey(bad);
        ASSERT_FALSE(k);
        EXPECT_EQ(k.error().message(), "want 64 hex characters");
    }
}

TEST(Base64Url, RoundTripsEveryLength) {
    std::vector<std::uint8_t> bytes;
    // Pass n encodes n bytes, as the next byte is added after the checks. Lengths 0 to 69 meet all
    // three remainders of a division by 3, which decide how the last group is written.
    for (int n = 0; n < 70; ++n) {
        auto text = base::base64UrlEncode(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_EQ(base::base64UrlDecode(text), bytes) << n;
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 250));
    }
}

TEST(Base64Url, RefusesForeignCharactersAndSkipsLineBreaks) {
    // The three characters stand for 62, 63 and 60, that is 111110 111111 111100: two whole bytes,
    // 0xfb and 0xff, and two spare zero bits.
    EXPECT_EQ(base::base64UrlDecode("-_8\r\n"), (std::vector<std::uint8_t>{0xfb, 0xff}));
    // '+' and '/' belong to the standard alphabet and padding is not accepted. "abcde" leaves one
    // character over, whose 6 bits cannot make a byte.
    for (auto bad : {"ab+c", "ab/c", "abc=", "ab c", "abcde"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base::base64UrlDecode(bad));
    }
}

}  // namespace
