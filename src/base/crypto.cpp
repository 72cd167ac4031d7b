/*
 * Wraps OpenSSL calls behind spans and 32-byte arrays, so callers handle no OpenSSL types. Random
 * bytes either arrive or the process ends, which is why randomKey has no failure to report.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace base {

void randomBytes(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

bytes32 randomKey() {
    bytes32 k;
    randomBytes(k);
    return k;
}

bytes32 sha256(std::span<const std::uint8_t> data) {
    bytes32 out;
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

bytes32 hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    bytes32 out;
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
    return out;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // CRYPTO_memcmp takes time that depends on the length, not on where the bytes first differ.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> secret) {
    // A plain memset just before the memory is released could be optimized away; OPENSSL_cleanse
    // is not.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace base
