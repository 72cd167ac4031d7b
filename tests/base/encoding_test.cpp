// Hexadecimal and URL-safe Base64 round trips and refusals.
#include <gtest/gtest.h>

#include "base/base64url.h"
#include "base/hex.h"

namespace {

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
    std::vector<std::uint8_t> bytes{0x00, 0xab, 0xff, 0x10};
    EXPECT_EQ(base::hexEncode(bytes), "00abff10");
    EXPECT_EQ(base::hexDecode("00ABff10"), bytes);
    for (auto bad : {"0", "0g", "0 ", "0x00"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base::hexDecode(bad));
    }
}

TEST(Base64Url, RoundTripsEveryLength) {
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 70; ++n) {
        auto text = base::base64UrlEncode(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_EQ(base::base64UrlDecode(text), bytes) << n;
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 250));
    }
}

TEST(Base64Url, RefusesForeignCharactersAndSkipsLineBreaks) {
    EXPECT_EQ(base::base64UrlDecode("-_8\r\n"), (std::vector<std::uint8_t>{0xfb, 0xff}));
    for (auto bad : {"ab+c", "ab/c", "abc=", "ab c", "abcde"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base::base64UrlDecode(bad));
    }
}

}  // namespace
