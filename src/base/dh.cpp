// X25519 over libsodium.
#include "base/dh.h"

#include <sodium.h>

namespace base {
namespace {
bool ready() {
    // sodium_init returns 1 when the library is already initialised, so every non-negative value
    // counts as success. The static keeps the first answer for later calls.
    static const bool ok = sodium_init() >= 0;
    return ok;
}
}  // namespace

result<bytes32> dhPublic(const bytes32& privateKey) {
    bytes32 out;
    if (!ready() || crypto_scalarmult_base(out.data(), privateKey.data()) != 0) return fail("x25519 failed");
    return out;
}

result<bytes32> dhShared(const bytes32& privateKey, const bytes32& peerPublic) {
    bytes32 out;
    if (!ready()) return fail("x25519 failed");
    // libsodium reports an all-zero shared secret as failure.
    if (crypto_scalarmult(out.data(), privateKey.data(), peerPublic.data()) != 0) {
        // Clears the local buffer first, since the error returned carries none of it.
        sodium_memzero(out.data(), out.size());
        return fail("x25519: low-order public key");
    }
    return out;
}

}  // namespace base
