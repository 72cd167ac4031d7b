// The Noise IKpsk2 token steps over ChaCha20-Poly1305, BLAKE2s and X25519, free of peers and I/O.
// Each step works on a caller's copy of the symmetric state; the caller commits it only on success.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/aead.h"
#include "base/bytes.h"

namespace wg::noise {

// Chaining key and handshake hash.
struct symmetricState {
    base::bytes32 chainingKey{};
    base::bytes32 hash{};

    void mixHash(std::span<const std::uint8_t> data);
    // chainingKey := KDF1(chainingKey, input)
    void mixKey(std::span<const std::uint8_t> input);
    // (chainingKey, key) := KDF2(chainingKey, input)
    void mixKeyAndOutput(std::span<const std::uint8_t> input, base::bytes32& key);
    // Seals plaintext with key and nonce 0, AD = hash, then mixes the ciphertext into the hash.
    [[nodiscard]] bool encryptAndHash(const base::bytes32& key, std::span<const std::uint8_t> plaintext,
                                      std::span<std::uint8_t> out);
    [[nodiscard]] bool decryptAndHash(const base::bytes32& key, std::span<const std::uint8_t> sealed,
                                      std::span<std::uint8_t> out);
    void wipe();
};

// The WireGuard protocol name and prologue.
inline constexpr std::string_view construction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view identifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

// Starting state for a handshake towards the responder's static key.
[[nodiscard]] symmetricState initialState(std::span<const std::uint8_t> prologue,
                                          const base::bytes32& responderStatic);

// Layout of the Noise message bodies: e || s (sealed) || payload (sealed) for the initiation, and
// e || payload (sealed) for the response.
constexpr std::size_t publicKeySize = 32;
constexpr std::size_t sealedStaticSize = publicKeySize + base::aeadTagSize;
constexpr std::size_t bodyEphemeralAt = 0;
constexpr std::size_t initiationStaticAt = bodyEphemeralAt + publicKeySize;
constexpr std::size_t initiationPayloadAt = initiationStaticAt + sealedStaticSize;
constexpr std::size_t responsePayloadAt = bodyEphemeralAt + publicKeySize;
constexpr std::size_t initiationBodySize(std::size_t payload) { return initiationPayloadAt + payload + base::aeadTagSize; }
constexpr std::size_t responseBodySize(std::size_t payload) { return responsePayloadAt + payload + base::aeadTagSize; }

struct initiatorKeys {
    base::bytes32 staticPublic;
    base::bytes32 staticShared;  // DH(our static, their static), precomputed per peer
    base::bytes32 ephemeralPrivate;
    base::bytes32 ephemeralPublic;
};

// Initiator: tokens e, es, s, ss, {payload}. Fails if a DH gives zero.
[[nodiscard]] bool writeInitiation(symmetricState& s, const initiatorKeys& keys,
                                   const base::bytes32& responderStatic, std::span<const std::uint8_t> payload,
                                   std::span<std::uint8_t> out);

// Responder, first half: tokens e, es, s. Returns the initiator's static key through initiatorStatic.
[[nodiscard]] bool readInitiationStatic(symmetricState& s, const base::bytes32& responderPrivate,
                                        std::span<const std::uint8_t> body, base::bytes32& initiatorStatic);
// Responder, second half once the peer is known: tokens ss, {payload}.
[[nodiscard]] bool readInitiationPayload(symmetricState& s, const base::bytes32& staticShared,
                                         std::span<const std::uint8_t> body, std::span<std::uint8_t> payload);

// Responder: tokens e, ee, se, psk, {payload}.
[[nodiscard]] bool writeResponse(symmetricState& s, const base::bytes32& ephemeralPrivate,
                                 const base::bytes32& ephemeralPublic, const base::bytes32& initiatorEphemeral,
                                 const base::bytes32& initiatorStatic, const base::bytes32& psk,
                                 std::span<const std::uint8_t> payload, std::span<std::uint8_t> out);
// Initiator: tokens e, ee, se, psk, {payload}.
[[nodiscard]] bool readResponse(symmetricState& s, const base::bytes32& ephemeralPrivate,
                                const base::bytes32& staticPrivate, const base::bytes32& psk,
                                std::span<const std::uint8_t> body, std::span<std::uint8_t> payload);

// The two transport keys: first for initiator to responder, second for the way back.
void split(const symmetricState& s, base::bytes32& initiatorToResponder, base::bytes32& responderToInitiator);

}  // namespace wg::noise
