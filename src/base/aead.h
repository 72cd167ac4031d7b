// ChaCha20-Poly1305 (RFC 8439) over OpenSSL and XChaCha20-Poly1305 over libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"

namespace base {

constexpr std::size_t aeadTagSize = 16;
using aeadNonce = std::array<std::uint8_t, 12>;

// The 96-bit nonce made of four zero bytes and a 64-bit little-endian counter.
[[nodiscard]] aeadNonce counterNonce(std::uint64_t counter);

// One ChaCha20-Poly1305 key with its cipher context set up once, so each packet costs only the
// nonce and the data. Not safe for concurrent use.
class chachaPoly {
public:
    explicit chachaPoly(const bytes32& key);
    ~chachaPoly();
    chachaPoly(const chachaPoly&) = delete;
    chachaPoly& operator=(const chachaPoly&) = delete;

    // out must be plaintext.size() + 16 bytes; out may start where plaintext starts.
    // Returns false only if the library fails.
    [[nodiscard]] bool seal(const aeadNonce& nonce, std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);
    // out must be sealed.size() - 16 bytes; out may start where sealed starts. False on a short
    // input or a tag mismatch (out then holds unauthenticated bytes and must be ignored).
    [[nodiscard]] bool open(const aeadNonce& nonce, std::span<const std::uint8_t> sealed,
                            std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);

    struct context;  // the library's cipher state, opaque here

private:
    std::unique_ptr<context> enc_;
    std::unique_ptr<context> dec_;
    bytes32 key_;
};

// One-shot forms for the handshake, where each key is used once.
[[nodiscard]] bool aeadSeal(const bytes32& key, std::uint64_t counter, std::span<const std::uint8_t> plaintext,
                            std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);
[[nodiscard]] bool aeadOpen(const bytes32& key, std::uint64_t counter, std::span<const std::uint8_t> sealed,
                            std::span<const std::uint8_t> ad, std::span<std::uint8_t> out);

// XChaCha20-Poly1305 with a 24-byte nonce; sizes as for chachaPoly.
[[nodiscard]] bool xaeadSeal(const bytes32& key, std::span<const std::uint8_t, 24> nonce,
                             std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> ad,
                             std::span<std::uint8_t> out);
[[nodiscard]] bool xaeadOpen(const bytes32& key, std::span<const std::uint8_t, 24> nonce,
                             std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> ad,
                             std::span<std::uint8_t> out);

}  // namespace base
