// The relay server's record of a registered client and the forwarding of frames to it: senders never
// wait on it. What the connection takes at once goes straight out; the rest waits in a bounded queue
// that a writer of its own drains, and a client that stops taking bytes is let go.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvane/relay/relay_limits.h"
#include "corvane/relay/tracked_conn.h"

namespace corvane {

class relayPeer : public std::enable_shared_from_this<relayPeer> {
public:
    relayPeer(std::shared_ptr<trackedConn> c, const relayLimits& limits);
    relayPeer(const relayPeer&) = delete;
    relayPeer& operator=(const relayPeer&) = delete;

    // Takes whole frames, back to back, for the client and returns without waiting. Frames go out
    // whole and in order; a frame that would take the queue past its bound is dropped, with every
    // later one of this call (a frame already part way out is always finished, so the client's
    // stream stays in step). With frames waiting, a client that takes none of their bytes for the
    // stall limit is closed, as is one whose write fails. Nothing is reported to the sender.
    void forward(std::span<const std::uint8_t> frames);

    // Bytes accepted for the client and not yet handed to its connection.
    [[nodiscard]] std::size_t queued() const { return sending_.size() - sent_ + pending_.size(); }

    const std::shared_ptr<trackedConn> conn;

private:
    // Hands the queue to the connection until it is empty or the connection ends.
    asio::awaitable<void> drain();
    void enqueue(std::span<const std::uint8_t> frames, std::size_t mustKeep);
    // A TLS connection holds sealed records that have not all reached its socket.
    [[nodiscard]] bool recordsWaiting();

    std::size_t queueLimit_;
    std::chrono::milliseconds stallLimit_;
    std::vector<std::uint8_t> sending_;  // under the writer's pending write
    std::size_t sent_ = 0;               // bytes of sending_ that have gone out
    std::vector<std::uint8_t> pending_;  // accepted while a write was under way
    bool draining_ = false;
};

}  // namespace corvane
