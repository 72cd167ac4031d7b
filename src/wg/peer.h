// One configured peer: its keys, endpoint, handshake, keypair slots, staged packets, timers and
// counters. The device owns peers and runs all logic on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/aead.h"
#include "wg/bind.h"
#include "wg/constants.h"
#include "wg/cookie.h"
#include "wg/handshake.h"
#include "wg/replay.h"

namespace wg {

// Transport keys of one session with its counters.
struct keypair {
    keypair(const sessionKeys& keys, timePoint now)
        : sendCipher(keys.send), receiveCipher(keys.receive), localIndex(keys.localIndex),
          remoteIndex(keys.remoteIndex), created(now), initiator(keys.initiator) {}

    base::chachaPoly sendCipher;
    base::chachaPoly receiveCipher;
    std::uint64_t sendCounter = 0;
    replayWindow replay;
    std::uint32_t localIndex;
    std::uint32_t remoteIndex;
    timePoint created;
    bool initiator;
};

class peer {
public:
    explicit peer(const base::bytes32& publicKey);

    peerSecrets secrets;
    std::string name;  // "peer(" + the first 8 hex digits of the public key + ")", for log lines
    endpointPtr endpoint;
    handshake hs;
    std::optional<timePoint> lastSentHandshake;
    std::unique_ptr<keypair> previous, current, next;
    std::deque<std::vector<std::uint8_t>> staged;
    cookieGenerator cookies;

    // Timers: each is a deadline, or none when not armed.
    std::optional<timePoint> retransmitHandshakeAt, sendKeepaliveAt, newHandshakeAt, zeroKeyMaterialAt,
        persistentKeepaliveAt;
    bool needAnotherKeepalive = false;
    int handshakeAttempts = 0;
    bool sentLastMinuteHandshake = false;
    std::uint16_t persistentKeepaliveInterval = 0;

    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    std::optional<std::chrono::system_clock::time_point> lastHandshake;

    // The earliest armed timer.
    [[nodiscard]] std::optional<timePoint> nextTimer() const;
};

}  // namespace wg
