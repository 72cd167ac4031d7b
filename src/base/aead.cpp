// AEAD wrappers: OpenSSL's EVP ChaCha20-Poly1305 with a reused context, libsodium's XChaCha20.
#include "base/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace base {

// Owns the OpenSSL context. EVP_CIPHER_CTX_free accepts null, so destruction also works when
// allocation failed.
struct chachaPoly::context {
    EVP_CIPHER_CTX* ctx = nullptr;
    ~context() { EVP_CIPHER_CTX_free(ctx); }
};

namespace {

// Sets the key once; a context that cannot be made means the library is unusable.
std::unique_ptr<chachaPoly::context> makeContext(const bytes32& key, int encrypt) {
    auto c = std::make_unique<chachaPoly::context>();
    c->ctx = EVP_CIPHER_CTX_new();
    // The nonce is left null here because each message brings its own; the key and the direction
    // (1 seals, 0 opens) stay with the context.
    if (!c->ctx || EVP_CipherInit_ex(c->ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, encrypt) != 1)
        std::abort();
    return c;
}

// EVP takes lengths as int, so anything above INT_MAX must be refused before the casts below.
bool tooLong(std::size_t n) { return n > static_cast<std::size_t>(INT_MAX); }

}  // namespace

aeadNonce counterNonce(std::uint64_t counter) {
    // Value initialisation zeroes the first four bytes, which the store below leaves alone.
    // Counter 1 gives 00 00 00 00 01 and then seven more zero bytes.
    aeadNonce n{};
    storeLe64(n.data() + 4, counter);
    return n;
}

chachaPoly::chachaPoly(const bytes32& key) : key_(key) {}

// The key is kept for the object's whole life, since either context may still have to be made from
// it.
chachaPoly::~chachaPoly() { OPENSSL_cleanse(key_.data(), key_.size()); }

bool chachaPoly::seal(const aeadNonce& nonce, std::span<const std::uint8_t> plaintext,
                      std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
    // A 100-byte plaintext needs exactly 116 bytes of output. Checking out also bounds the
    // plaintext, which is shorter.
    if (out.size() != plaintext.size() + aeadTagSize || tooLong(out.size()) || tooLong(ad.size())) return false;
    // Made on the first seal, so an object that only opens never sets up a sealing context.
    if (!enc_) enc_ = makeContext(key_, 1);
    EVP_CIPHER_CTX* ctx = enc_->ctx;
    int len = 0;
    // Null cipher and key keep what makeContext set; only the nonce changes and the message state
    // starts afresh. Keeping nonces unique under a key is up to the caller.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
    // A null output marks these bytes as associated data, authenticated but not written. They must
    // go in before any plaintext.
    if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    if (!plaintext.empty() &&
        EVP_CipherUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return false;
    // Final adds no ciphertext for this cipher but completes the tag, so the tag can be fetched
    // only after it.
    if (EVP_CipherFinal_ex(ctx, out.data() + plaintext.size(), &len) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, aeadTagSize, out.data() + plaintext.size()) == 1;
}

bool chachaPoly::open(const aeadNonce& nonce, std::span<const std::uint8_t> sealed,
                      std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
    // The minimum length is tested first so that the subtraction cannot wrap. Exactly 16 bytes is
    // valid: a tag over an empty plaintext.
    if (sealed.size() < aeadTagSize || out.size() != sealed.size() - aeadTagSize || tooLong(sealed.size()) ||
        tooLong(ad.size()))
        return false;
    if (!dec_) dec_ = makeContext(key_, 0);
    EVP_CIPHER_CTX* ctx = dec_->ctx;
    // Copy the tag first: decrypting in place overwrites nothing past the ciphertext, but the
    // caller may pass overlapping buffers.
    std::uint8_t tag[aeadTagSize];
    std::memcpy(tag, sealed.data() + out.size(), aeadTagSize);
    int len = 0;
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
    if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1)
        return false;
    if (!out.empty() && EVP_CipherUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(out.size())) != 1)
        return false;
    // Final does the comparison, so the expected tag has to be in place before it runs.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, aeadTagSize, tag) != 1) return false;
    return EVP_CipherFinal_ex(ctx, out.data() + out.size(), &len) == 1;
}

bool aeadSeal(const bytes32& key, std::uint64_t counter, std::span<const std::uint8_t> plaintext,
              std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
    // The temporary wipes its copy of the key when it goes out of scope.
    chachaPoly c(key);
    return c.seal(counterNonce(counter), plaintext, ad, out);
}

bool aeadOpen(const bytes32& key, std::uint64_t counter, std::span<const std::uint8_t> sealed,
              std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
    chachaPoly c(key);
    return c.open(counterNonce(counter), sealed, ad, out);
}

namespace {
bool sodiumReady() {
    // The static runs sodium_init once, even with several threads calling. It returns 1 when the
    // library was already initialised, hence the test for not negative.
    static const bool ready = sodium_init() >= 0;
    return ready;
}
}  // namespace

bool xaeadSeal(const bytes32& key, std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> plaintext,
               std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
    // No INT_MAX limit is needed here, as libsodium takes 64-bit lengths.
    if (!sodiumReady() || out.size() != plaintext.size() + aeadTagSize) return false;
    unsigned long long written = 0;
    // Combined mode puts the tag right after the ciphertext. The null argument is a secret nonce
    // that this construction does not use.
    return crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                                      ad.data(), ad.size(), nullptr, nonce.data(),
                                                      key.data()) == 0;
}

bool xaeadOpen(const bytes32& key, std::span<const std::uint8_t, 24> nonce, std::span<const std::uint8_t> sealed,
               std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
    if (!sodiumReady() || sealed.size() < aeadTagSize || out.size() != sealed.size() - aeadTagSize) return false;
    unsigned long long written = 0;
    return crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, sealed.data(), sealed.size(),
                                                      ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

}  // namespace base
