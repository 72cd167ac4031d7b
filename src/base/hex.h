// Hexadecimal text of byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Lowercase digits, high half of each byte first.
[[nodiscard]] std::string hexEncode(std::span<const std::uint8_t> bytes);
// Accepts digits of either case; empty on an odd length or any other character.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> hexDecode(std::string_view text);
// The same into memory the caller owns (a secret then leaves no copy behind): false unless `text` is
// exactly two digits per byte of `out`; on false, `out` may hold part of the bytes.
[[nodiscard]] bool hexDecodeInto(std::string_view text, std::span<std::uint8_t> out);

}  // namespace base
