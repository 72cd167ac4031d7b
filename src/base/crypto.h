// Thin wrappers over OpenSSL for the primitives the program needs.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/error.h"

namespace base {

// Fills the buffer from the cryptographic random source; aborts if the source fails, since no
// key may ever be made from anything weaker.
void randomBytes(std::span<std::uint8_t> out);
[[nodiscard]] bytes32 randomKey();

[[nodiscard]] bytes32 sha256(std::span<const std::uint8_t> data);
[[nodiscard]] bytes32 hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Constant-time comparison of equal-length byte strings; false when the lengths differ.
[[nodiscard]] bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Overwrites a secret so it does not linger in memory.
void wipe(std::span<std::uint8_t> secret);

}  // namespace base
