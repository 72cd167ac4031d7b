// X25519 over libsodium for the engine's handshakes: measured about twice as fast per key
// agreement as the EVP route in crypto.h, which matters when handshakes arrive in bulk.
#pragma once

#include "base/bytes.h"
#include "base/error.h"

namespace base {

// X25519(priv, 9); the scalar is clamped as the function requires.
[[nodiscard]] result<bytes32> dhPublic(const bytes32& privateKey);
// X25519 key agreement; fails on an all-zero result (a low-order peer key).
[[nodiscard]] result<bytes32> dhShared(const bytes32& privateKey, const bytes32& peerPublic);

}  // namespace base
