// The WireGuard handshake messages over the Noise steps: per-peer handshake state, TAI64N time
// stamps, and the transport keys a finished handshake yields. Randomness and time come in as
// arguments so the exchange can be replayed byte for byte.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "wg/constants.h"
#include "wg/messages.h"
#include "wg/noise.h"

namespace wg {

using tai64nStamp = std::array<std::uint8_t, 12>;

// The 12-byte big-endian TAI64N label of a wall-clock time, nanoseconds coarsened to 2^24 ns so
// the exact send time does not leak.
[[nodiscard]] tai64nStamp tai64n(std::chrono::system_clock::time_point t);

// This device's static key pair and the values derived from it.
struct localIdentity {
    base::bytes32 privateKey{};
    base::bytes32 publicKey{};
    bool valid = false;
};

// What the handshake needs to know about one peer.
struct peerSecrets {
    base::bytes32 publicKey{};
    base::bytes32 presharedKey{};
    base::bytes32 staticShared{};  // DH(our private, their public); all zero when unusable
    bool staticSharedValid = false;
};

enum class handshakeState { zeroed, initiationCreated, initiationConsumed, responseCreated, responseConsumed };

struct handshake {
    handshakeState state = handshakeState::zeroed;
    noise::symmetricState sym;
    base::bytes32 ephemeralPrivate{};
    base::bytes32 remoteEphemeral{};
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;
    tai64nStamp greatestTimestamp{};
    std::optional<timePoint> lastInitiationConsumed;

    handshake() = default;
    handshake(const handshake&) = default;
    handshake& operator=(const handshake&) = default;
    ~handshake() { clear(); }

    // Wipes the secrets and returns to zeroed; the replay and flood records survive.
    void clear();
};

// Builds an initiation (mac fields left zero). Fails when the peer has no usable static DH.
[[nodiscard]] bool createInitiation(handshake& hs, const localIdentity& local, const peerSecrets& peer,
                                    const base::bytes32& ephemeralPrivate, const tai64nStamp& timestamp,
                                    std::uint32_t localIndex, initiationMessage& out);

// First half of consuming an initiation: decrypts the initiator's static key. The result is a
// scratch state that finishInitiation completes once the peer is found.
struct openedInitiation {
    noise::symmetricState sym;
    base::bytes32 initiatorStatic{};
    base::bytes32 ephemeral{};
    std::uint32_t sender = 0;
    ~openedInitiation() { sym.wipe(); }
};
[[nodiscard]] std::optional<openedInitiation> openInitiation(const localIdentity& local,
                                                             const initiationMessage& msg);

enum class initiationVerdict { accepted, invalid, replay, flood };
// Second half: decrypts the time stamp, checks replay and flood, and only then commits into hs.
[[nodiscard]] initiationVerdict finishInitiation(handshake& hs, const peerSecrets& peer, openedInitiation& opened,
                                                 const initiationMessage& msg, timePoint now);

// Builds the response to a consumed initiation (mac fields left zero).
[[nodiscard]] bool createResponse(handshake& hs, const peerSecrets& peer, const base::bytes32& ephemeralPrivate,
                                  std::uint32_t localIndex, responseMessage& out);

// Consumes a response to our initiation; the caller has matched msg.receiver to hs.localIndex.
[[nodiscard]] bool consumeResponse(handshake& hs, const localIdentity& local, const peerSecrets& peer,
                                   const responseMessage& msg);

struct sessionKeys {
    base::bytes32 send{};
    base::bytes32 receive{};
    std::uint32_t localIndex = 0;
    std::uint32_t remoteIndex = 0;
    bool initiator = false;
    ~sessionKeys();
};
// Derives the transport keys from a handshake in responseCreated or responseConsumed state and
// clears the handshake's secrets.
[[nodiscard]] std::optional<sessionKeys> beginSession(handshake& hs);

}  // namespace wg
