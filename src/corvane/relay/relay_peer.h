// The relay server's record of a registered client and the forwarding of frames to it: one writer at
// a time through the client's write lock, a 5-second deadline per frame, and the stream kept in step.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "base/async_lock.h"
#include "corvane/relay/tracked_conn.h"

namespace corvane {

inline constexpr std::chrono::seconds forwardWriteTimeout{5};

struct relayPeer {
    explicit relayPeer(std::shared_ptr<trackedConn> c) : conn(std::move(c)) {}
    std::shared_ptr<trackedConn> conn;
    base::asyncLock mu;  // serialises frame writes to this client
};

// Writes one or more whole frames, back to back in `frames`, to the client. Each frame gets 5 seconds
// from the moment its write starts. A frame that times out before any of its bytes went out is
// abandoned and the next one is tried; a frame cut off part way leaves the client's stream out of
// step with no way back, so the client's connection is closed instead. Other write errors abandon
// the rest. Nothing is reported: the sender carries on either way.
asio::awaitable<void> forwardFrames(relayPeer& dest, std::span<const std::uint8_t> frames);

}  // namespace corvane
