// BLAKE2s (RFC 7693) and the HMAC and HKDF built on it, as the WireGuard handshake needs them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace base {

// Incremental BLAKE2s with a digest length of 1..32 bytes and an optional key of up to 32 bytes.
class blake2s {
public:
    static constexpr std::size_t blockSize = 64;
    static constexpr std::size_t maxDigest = 32;

    // A digest length outside 1..32 or a key longer than 32 bytes is a programming error and aborts.
    explicit blake2s(std::size_t digestLength = 32, std::span<const std::uint8_t> key = {});
    ~blake2s();
    blake2s(const blake2s&) = default;
    blake2s& operator=(const blake2s&) = default;

    void update(std::span<const std::uint8_t> data);
    // Writes digestLength bytes; the object must not be updated afterwards.
    void final(std::span<std::uint8_t> out);

private:
    void compress(const std::uint8_t* block, bool last);

    std::array<std::uint32_t, 8> h_{};
    std::array<std::uint32_t, 2> t_{};
    std::array<std::uint8_t, blockSize> buffer_{};
    std::size_t buffered_ = 0;
    std::size_t digestLength_;
};

// Unkeyed 32-byte BLAKE2s of the concatenation of the parts.
[[nodiscard]] bytes32 blake2sHash(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
// BLAKE2s in keyed mode with a 16-byte digest (the digest length is a parameter, not a truncation).
[[nodiscard]] std::array<std::uint8_t, 16> blake2sMac16(std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> data);
// HMAC over BLAKE2s-256 (RFC 2104, 64-byte block).
[[nodiscard]] bytes32 hmacBlake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HKDF extract-and-expand over hmacBlake2s, returning the first n output blocks (n = 1..3).
// Every intermediate value is wiped before returning.
void hkdfBlake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> input,
                 bytes32* t1, bytes32* t2 = nullptr, bytes32* t3 = nullptr);

}  // namespace base
