// Noise IKpsk2 token steps.
#include "wg/noise.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/aead.h"
#include "base/blake2s.h"
#include "base/crypto.h"
#include "base/x25519.h"

namespace wg::noise {
namespace {

// Wipes the listed secrets when the step ends, whichever way it ends.
class wipeGuard {
public:
    // Carries out the Noise handshake steps on a symmetricState, which holds a chaining key and a
    // running hash. Keys and Diffie-Hellman results are mixed into the chaining key, which yields
    // the encryption keys; public values and ciphertexts go into the hash, which authenticates the
    // next encryption. Writer and reader must mix the same values in the same order, or decryption
    // fails. A failed step leaves the state partly advanced, so callers should discard it. The
    // guard here wipes at most four listed keys, which must outlive it.
    explicit wipeGuard(std::initializer_list<base::bytes32*> secrets) {
        for (auto* s : secrets)
            if (count_ < secrets_.size()) secrets_[count_++] = s;
    }
    ~wipeGuard() {
        for (std::size_t i = 0; i < count_; ++i) OPENSSL_cleanse(secrets_[i]->data(), secrets_[i]->size());
    }
    wipeGuard(const wipeGuard&) = delete;
    wipeGuard& operator=(const wipeGuard&) = delete;

private:
    std::array<base::bytes32*, 4> secrets_{};
    std::size_t count_ = 0;
};

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Fails when base::x25519 yields no result, and then leaves out untouched.
bool dh(const base::bytes32& priv, const base::bytes32& pub, base::bytes32& out) {
    auto r = base::x25519(priv, pub);
    if (!r) return false;
    out = *r;
    return true;
}

}  // namespace

void symmetricState::mixHash(std::span<const std::uint8_t> data) { hash = base::blake2sHash(hash, data); }

void symmetricState::mixKey(std::span<const std::uint8_t> input) {
    // The old chaining key salts the derivation and is replaced by its first output, so every
    // earlier input still influences later keys.
    base::hkdfBlake2s(chainingKey, input, &chainingKey);
}

void symmetricState::mixKeyAndOutput(std::span<const std::uint8_t> input, base::bytes32& key) {
    // The new chaining key is held in a temporary so that the old one stays intact until both
    // outputs exist.
    base::bytes32 ck;
    base::hkdfBlake2s(chainingKey, input, &ck, &key);
    chainingKey = ck;
    OPENSSL_cleanse(ck.data(), ck.size());
}

bool symmetricState::encryptAndHash(const base::bytes32& key, std::span<const std::uint8_t> plaintext,
                                    std::span<std::uint8_t> out) {
    // The nonce can stay 0 because callers derive a fresh key before each encryption; sealing
    // twice under one key would repeat the nonce. out must be 16 bytes longer than the plaintext,
    // for the tag.
    if (!base::aeadSeal(key, 0, plaintext, hash, out)) return false;
    mixHash(out);
    return true;
}

bool symmetricState::decryptAndHash(const base::bytes32& key, std::span<const std::uint8_t> sealed,
                                    std::span<std::uint8_t> out) {
    if (!base::aeadOpen(key, 0, sealed, hash, out)) return false;
    // Mixes in the ciphertext, not the plaintext, to match what encryptAndHash mixed on the other
    // side.
    mixHash(sealed);
    return true;
}

void symmetricState::wipe() {
    OPENSSL_cleanse(chainingKey.data(), chainingKey.size());
    OPENSSL_cleanse(hash.data(), hash.size());
}

// Both sides start with the responder's static key in the hash, so an initiation made for another
// responder's key fails to decrypt.
symmetricState initialState(std::span<const std::uint8_t> prologue, const base::bytes32& responderStatic) {
    symmetricState s;
    s.chainingKey = base::blake2sHash(bytesOf(construction));
    s.hash = base::blake2sHash(s.chainingKey, prologue);
    s.mixHash(responderStatic);
    return s;
}

// Expects s fresh from initialState for the same responder. The static key is sealed under a key
// from the ephemeral exchange, the payload under one that also depends on the static-static
// secret, which ties it to the initiator's identity.
bool writeInitiation(symmetricState& s, const initiatorKeys& keys, const base::bytes32& responderStatic,
                     std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
    if (out.size() != initiationBodySize(payload.size())) return false;
    base::bytes32 key, shared;
    wipeGuard guard{&key, &shared};
    // e
    std::memcpy(out.data() + bodyEphemeralAt, keys.ephemeralPublic.data(), publicKeySize);
    s.mixKey(keys.ephemeralPublic);
    s.mixHash(keys.ephemeralPublic);
    // es
    if (!dh(keys.ephemeralPrivate, responderStatic, shared)) return false;
    s.mixKeyAndOutput(shared, key);
    // s
    if (!s.encryptAndHash(key, keys.staticPublic, out.subspan(initiationStaticAt, sealedStaticSize))) return false;
    // ss
    s.mixKeyAndOutput(keys.staticShared, key);
    // {payload}
    return s.encryptAndHash(key, payload, out.subspan(initiationPayloadAt));
}

bool readInitiationStatic(symmetricState& s, const base::bytes32& responderPrivate,
                          std::span<const std::uint8_t> body, base::bytes32& initiatorStatic) {
    // Only a minimum is checked because the payload length is not known yet; readInitiationPayload
    // checks the exact size.
    if (body.size() < initiationBodySize(0)) return false;
    base::bytes32 key, shared, e;
    wipeGuard guard{&key, &shared};
    // e
    std::memcpy(e.data(), body.data() + bodyEphemeralAt, publicKeySize);
    s.mixKey(e);
    s.mixHash(e);
    // es
    if (!dh(responderPrivate, e, shared)) return false;
    s.mixKeyAndOutput(shared, key);
    // s
    return s.decryptAndHash(key, body.subspan(initiationStaticAt, sealedStaticSize), initiatorStatic);
}

// Must continue with the state left by readInitiationStatic on the same body, since the key and
// hash depend on everything mixed there. A wrong staticShared shows up as a failed decryption.
bool readInitiationPayload(symmetricState& s, const base::bytes32& staticShared, std::span<const std::uint8_t> body,
                           std::span<std::uint8_t> payload) {
    if (body.size() != initiationBodySize(payload.size())) return false;
    base::bytes32 key;
    wipeGuard guard{&key};
    // ss
    s.mixKeyAndOutput(staticShared, key);
    // {payload}
    return s.decryptAndHash(key, body.subspan(initiationPayloadAt), payload);
}

namespace {
// The psk token: (C, tau, key) := KDF3(C, psk); H := HASH(H || tau).
void mixPsk(symmetricState& s, const base::bytes32& psk, base::bytes32& key) {
    base::bytes32 ck, tau;
    // One derivation gives three outputs: the next chaining key, a value for the hash and the
    // payload key. A differing pre-shared key therefore makes the response fail to decrypt.
    base::hkdfBlake2s(s.chainingKey, psk, &ck, &tau, &key);
    s.chainingKey = ck;
    s.mixHash(tau);
    OPENSSL_cleanse(ck.data(), ck.size());
    OPENSSL_cleanse(tau.data(), tau.size());
}
}  // namespace

// Continues the state from the initiation. Two exchanges use the new ephemeral key, one with the
// initiator's ephemeral key and one with its static key, so only the holder of both private keys
// can read the result.
bool writeResponse(symmetricState& s, const base::bytes32& ephemeralPrivate, const base::bytes32& ephemeralPublic,
                   const base::bytes32& initiatorEphemeral, const base::bytes32& initiatorStatic,
                   const base::bytes32& psk, std::span<const std::uint8_t> payload, std::span<std::uint8_t> out) {
    if (out.size() != responseBodySize(payload.size())) return false;
    base::bytes32 key, shared;
    wipeGuard guard{&key, &shared};
    // e
    std::memcpy(out.data() + bodyEphemeralAt, ephemeralPublic.data(), publicKeySize);
    s.mixKey(ephemeralPublic);
    s.mixHash(ephemeralPublic);
    // ee
    if (!dh(ephemeralPrivate, initiatorEphemeral, shared)) return false;
    s.mixKey(shared);
    // se
    if (!dh(ephemeralPrivate, initiatorStatic, shared)) return false;
    // Reuses shared, whose first secret has already been mixed in; the guard wipes the last one.
    s.mixKey(shared);
    // psk
    mixPsk(s, psk, key);
    // {payload}
    return s.encryptAndHash(key, payload, out.subspan(responsePayloadAt));
}

// Mirrors writeResponse from the other side: both exchanges use the received ephemeral key, first
// with the initiator's ephemeral private key and then with its static one. Swapping them would
// change the chaining key.
bool readResponse(symmetricState& s, const base::bytes32& ephemeralPrivate, const base::bytes32& staticPrivate,
                  const base::bytes32& psk, std::span<const std::uint8_t> body, std::span<std::uint8_t> payload) {
    if (body.size() != responseBodySize(payload.size())) return false;
    base::bytes32 key, shared, e;
    wipeGuard guard{&key, &shared};
    // e
    std::memcpy(e.data(), body.data() + bodyEphemeralAt, publicKeySize);
    s.mixKey(e);
    s.mixHash(e);
    // ee
    if (!dh(ephemeralPrivate, e, shared)) return false;
    s.mixKey(shared);
    // se
    if (!dh(staticPrivate, e, shared)) return false;
    s.mixKey(shared);
    // psk
    mixPsk(s, psk, key);
    // {payload}
    return s.decryptAndHash(key, body.subspan(responsePayloadAt), payload);
}

void split(const symmetricState& s, base::bytes32& initiatorToResponder, base::bytes32& responderToInitiator) {
    // No new input is needed, as the chaining key already covers every exchange. The output order
    // is fixed by role, so both sides get the same pair. s still holds its secrets afterwards, and
    // the caller must wipe it.
    base::hkdfBlake2s(s.chainingKey, {}, &initiatorToResponder, &responderToInitiator);
}

}  // namespace wg::noise
