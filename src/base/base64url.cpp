/*
 * Converts by shifting bits through an accumulator: 8 in and 6 out to encode, 6 in and 8 out to
 * decode, with one alphabet string behind both mappings.
 */
#include "base/base64url.h"

#include <array>

namespace base {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> t{};
    // Zero is the value of 'A', so invalid characters need -1.
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto decodeTable = makeDecodeTable();
}  // namespace

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 5) / 6);
    std::uint32_t acc = 0;
    int bits = 0;
    for (auto b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(acc >> bits) & 63]);
        }
    }
    // Leftover bits are padded with zeros on the right: the single byte 0xff gives 63, then binary
    // 11 shifted to 48, so "_w".
    if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
    return out;
}

std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 6 / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t chars = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        int v = decodeTable[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        ++chars;
        acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // A lone last character carries 6 bits, too few for a byte.
    if (chars % 4 == 1) return std::nullopt;
    return out;
}

}  // namespace base
