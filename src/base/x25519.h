// X25519 (RFC 7748), the one Diffie-Hellman function of the program and the engine. It runs over
// libsodium, which measured about twice as fast per key agreement as OpenSSL's EVP route; that
// matters when handshakes arrive in bulk.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace base {

// X25519 of the private scalar with the base point (u = 9); the scalar is clamped as the function
// requires, the stored key is not.
[[nodiscard]] result<bytes32> x25519Public(const bytes32& privateKey);
// Key agreement; fails on an all-zero shared secret (a low-order peer key). The secret is the
// caller's to wipe.
[[nodiscard]] result<bytes32> x25519(const bytes32& privateKey, const bytes32& peerPublic);

}  // namespace base
