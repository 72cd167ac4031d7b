// X25519 over libsodium.
#include "base/x25519.h"

#include <sodium.h>

namespace base {
namespace {
bool sodiumReady() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}
}  // namespace

result<bytes32> x25519Public(const bytes32& privateKey) {
    bytes32 out;
    if (!sodiumReady() || crypto_scalarmult_base(out.data(), privateKey.data()) != 0) return fail("x25519 failed");
    return out;
}

result<bytes32> x25519(const bytes32& privateKey, const bytes32& peerPublic) {
    bytes32 out;
    if (!sodiumReady()) return fail("x25519 failed");
    // libsodium itself refuses an all-zero result, which a low-order peer key produces.
    if (crypto_scalarmult(out.data(), privateKey.data(), peerPublic.data()) != 0) {
        sodium_memzero(out.data(), out.size());
        return fail("x25519: low-order public key");
    }
    return out;
}

}  // namespace base
