// One configured peer: its keys, endpoint, handshake, keypair slots, staged packets, timers and
// counters. The device owns peers and runs all logic on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/aead.h"
#include "wg/bind.h"
#include "wg/constants.h"
#include "wg/cookie.h"
#include "wg/datagram.h"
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

class peer : public std::enable_shared_from_this<peer> {
public:
    explicit peer(const base::bytes32& publicKey);
    ~peer();
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    peerSecrets secrets;
    std::string name;  // "peer(" + the first 8 hex digits of the public key + ")", for log lines
    endpointPtr endpoint;
    handshake hs;
    std::optional<timePoint> lastSentHandshake;
    std::unique_ptr<keypair> previous, current, next;
    // Packets waiting for a session, each already placed after the room for the transport header.
    ring<datagram> staged;
    cookieGenerator cookies;

    // Datagrams ready for the transport. Handshake messages have a short queue of their own that the
    // sender serves first and that no data burst can fill; data has the peer's own budget.
    ring<datagram> handshakeOut;
    ring<datagram> dataOut;
    bool waitingForHandshakeSend = false, waitingForDataSend = false;  // listed for the sender

    // Timers: each is a deadline, or none when not armed.
    std::optional<timePoint> retransmitHandshakeAt, sendKeepaliveAt, newHandshakeAt, zeroKeyMaterialAt,
        persistentKeepaliveAt;
    bool needAnotherKeepalive = false;
    int handshakeAttempts = 0;
    bool sentLastMinuteHandshake = false;
    std::uint16_t persistentKeepaliveInterval = 0;

    // The inner source address the prefix table last allowed for this peer, and the table's
    // generation then.
    struct {
        std::array<std::uint8_t, 16> address{};
        std::size_t size = 0;
        std::uint64_t generation = 0;
    } lastAllowedSource;

    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    std::optional<std::chrono::system_clock::time_point> lastHandshake;

    // The earliest armed timer.
    [[nodiscard]] std::optional<timePoint> nextTimer() const;
    // Wipes the preshared key, the static-static secret and the handshake state.
    void wipeSecrets();
};

}  // namespace wg
