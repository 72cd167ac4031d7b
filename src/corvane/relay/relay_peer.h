// The relay server's record of a registered client and the forwarding of frames to it: one writer at
// a time through the client's write lock, a 5-second limit per frame, turns between senders, and the
// stream kept in step.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <span>

#include "base/async_lock.h"
#include "corvane/relay/tracked_conn.h"

namespace corvane {

inline constexpr std::chrono::seconds forwardWriteTimeout{5};

struct relayPeer {
    explicit relayPeer(std::shared_ptr<trackedConn> c) : conn(std::move(c)) {}
    std::shared_ptr<trackedConn> conn;
    base::asyncLock mu;  // serialises frame writes to this client
};

// Writes whole frames, back to back in `frames`, to the client, in turns under its write lock: a turn
// writes what the connection takes without waiting, then waits for at most one frame, under that
// frame's own 5-second limit, and gives the lock up, so another sender to the same client waits at most
// about one frame's limit per turn. On a plain socket a frame that times out before any of its bytes
// went out is abandoned and the next one is tried; a frame cut off part way leaves the client's stream
// out of step with no way back, so the client's connection is closed instead (on TLS every failed or
// timed-out write counts as cut: the TLS stream cannot resume after it). Other write errors abandon the
// rest. Nothing is reported: the sender carries on either way.
asio::awaitable<void> forwardFrames(relayPeer& dest, std::span<const std::uint8_t> frames);

}  // namespace corvane
