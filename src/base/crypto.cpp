#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace base {

namespace {
struct pkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct pkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using pkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree>;

error opensslError(const char* what) {
    unsigned long code = ERR_get_error();
    std::string text = what;
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return error(std::move(text));
}
}  // namespace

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

result<bytes32> x25519Public(const bytes32& privateKey) {
    pkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    if (!pkey) return fail(opensslError("x25519"));
    bytes32 pub;
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size())
        return fail(opensslError("x25519"));
    return pub;
}

result<bytes32> x25519(const bytes32& privateKey, const bytes32& peerPublic) {
    pkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    pkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublic.data(), peerPublic.size()));
    if (!priv || !peer) return fail(opensslError("x25519"));
    pkeyCtxPtr ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    bytes32 shared;
    std::size_t len = shared.size();
    // OpenSSL refuses an all-zero result itself; the explicit check below keeps that promise visible.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size())
        return fail(opensslError("x25519"));
    static const bytes32 zero{};
    if (CRYPTO_memcmp(shared.data(), zero.data(), zero.size()) == 0) return fail("x25519: all-zero shared secret");
    return shared;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

}  // namespace base
