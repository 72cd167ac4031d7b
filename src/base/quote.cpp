// Quoting for user-facing texts: printable characters as they are, everything else escaped.
#include "base/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>

namespace base {

namespace {

// Decodes one UTF-8 sequence; returns its length, or 0 when the bytes are not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, char32_t& rune) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    std::uint8_t c = b(0);
    std::size_t n;
    char32_t min;
    if (c < 0x80) {
        rune = c;
        return 1;
    } else if ((c & 0xe0) == 0xc0) {
        n = 2, rune = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        n = 3, rune = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        n = 4, rune = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xc0) != 0x80) return 0;
        rune = rune << 6 | (b(i) & 0x3f);
    }
    if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
    return n;
}

struct codeRange {
    char32_t first, last;
};
constexpr codeRange printableRanges[] = {
#include "base/printable_ranges.inc"
};

// Letters, marks, numbers, punctuation and symbols, and the ASCII space; not other spaces (U+00A0,
// U+3000), controls, format characters, private use, or code points not assigned yet.
bool printable(char32_t r) {
    if (r == ' ') return true;
    auto it = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), r,
                               [](char32_t v, const codeRange& range) { return v < range.first; });
    return it != std::begin(printableRanges) && r <= std::prev(it)->last;
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        char32_t rune = 0;
        std::size_t n = decodeUtf8(text, rune);
        if (n == 0) {
            out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[0]));
            text.remove_prefix(1);
            continue;
        }
        switch (rune) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (printable(rune)) {
                    out.append(text.substr(0, n));
                } else if (rune < 0x80) {
                    out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
                } else if (rune <= 0xffff) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
                } else {
                    out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
                }
        }
        text.remove_prefix(n);
    }
    out += '"';
    return out;
}

}  // namespace base
