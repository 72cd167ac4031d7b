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

}  // namespace base
