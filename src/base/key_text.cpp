// Constant-time hexadecimal decoding of a key.
#include "base/key_text.h"

#include "base/crypto.h"

namespace base {
namespace {

// 1 when a < b, else 0, for small ints (the difference never overflows); no branch.
constexpr int below(int a, int b) { return static_cast<int>(static_cast<unsigned>(a - b) >> 31); }

// The digit's value in the low bits, and in `bad` a 1 when the character is no hex digit.
constexpr int nibble(unsigned char c, int& bad) {
    int digit = c - '0';
    int letter = (c | 0x20) - 'a';  // folds upper case onto lower case
    int isDigit = (1 ^ below(digit, 0)) & below(digit, 10);
    int isLetter = (1 ^ below(letter, 0)) & below(letter, 6);
    bad |= 1 ^ (isDigit | isLetter);
    return (digit & -isDigit) | ((letter + 10) & -isLetter);
}

}  // namespace

result<bytes32> parseKey(std::string_view text) {
    if (text.size() != 64) return fail("want 64 hex characters");
    bytes32 out;
    int bad = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(static_cast<unsigned char>(text[2 * i]), bad);
        int lo = nibble(static_cast<unsigned char>(text[2 * i + 1]), bad);
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    if (bad != 0) {
        wipe(out);
        return fail("want 64 hex characters");
    }
    return out;
}

}  // namespace base
