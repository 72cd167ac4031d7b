// URL-safe Base64 without padding (RFC 4648, section 5).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

[[nodiscard]] std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
// Skips CR and LF anywhere; refuses padding, any other character outside the alphabet, and a last
// group of one character. Leftover low bits of the last character are ignored.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64UrlDecode(std::string_view text);

}  // namespace base
