// The 32-byte key value (private, public or preshared), its text forms and what derives from it.
#pragma once

#include <array>
#include <compare>
#include <cstring>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane {

struct key {
    base::bytes32 bytes{};

    // 64 lowercase hexadecimal characters.
    [[nodiscard]] std::string string() const;
    // The first 8 characters of the text form; names a peer in log lines. (`short` is a C++ keyword.)
    [[nodiscard]] std::string shortString() const;

    friend auto operator<=>(const key&, const key&) = default;
};

struct keyHash {
    std::size_t operator()(const key& k) const noexcept {
        std::size_t h;
        static_assert(sizeof h <= sizeof k.bytes);
        std::memcpy(&h, k.bytes.data(), sizeof h);
        return h;  // keys are uniformly random, so any 8 of their bytes hash well
    }
};

using ipv6Address = std::array<std::uint8_t, 16>;

// Hexadecimal of either case; anything but 32 bytes is "want 64 hex characters".
[[nodiscard]] base::result<key> parseKey(std::string_view text);
// X25519 of the private key with the base point.
[[nodiscard]] base::result<key> publicKey(const key& priv);
// The tunnel address: fd 63 76, then the first 13 bytes of SHA-256 of the public key.
[[nodiscard]] ipv6Address peerIP(const key& pub);

}  // namespace corvane
