// The deadline-bounded frame writer of a registered client.
#include "corvane/relay/relay_peer.h"

#include <asio/experimental/as_tuple.hpp>

#include "base/bytes.h"
#include "corvane/relay/frame.h"

namespace corvane {

namespace {

std::size_t frameSizeAt(std::span<const std::uint8_t> frames, std::size_t at) {
    return frameHeaderSize + base::loadBe16(frames.data() + at + frameLengthOffset);
}

}  // namespace

asio::awaitable<void> forwardFrames(relayPeer& dest, std::span<const std::uint8_t> frames) {
    using clock = trackedConn::clock;
    co_await dest.mu.lock();
    base::asyncLockGuard guard(dest.mu);
    trackedConn& c = *dest.conn;
    auto& s = c.socket();

    std::size_t frameStart = 0;  // where the frame being written begins
    std::size_t frameEnd = frameSizeAt(frames, 0);
    std::size_t at = 0;  // bytes handed to the socket so far
    // Marks every frame that is now fully written and gives the next one its own deadline.
    auto advance = [&] {
        while (frameEnd <= at && frameEnd < frames.size()) {
            frameStart = frameEnd;
            frameEnd += frameSizeAt(frames, frameStart);
        }
        if (frameEnd <= at) frameStart = frameEnd;
        c.setWriteDeadline(clock::now() + forwardWriteTimeout);
    };
    c.setWriteDeadline(clock::now() + forwardWriteTimeout);
    while (at < frames.size()) {
        asio::error_code ec;
        // The socket is non-blocking: try at once, and wait for room (under the deadline) only when
        // the peer's window is full.
        std::size_t n = s.write_some(asio::buffer(frames.data() + at, frames.size() - at), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wec, wn] = co_await c.async_write_some(asio::buffer(frames.data() + at, frames.size() - at),
                                                         asio::experimental::as_tuple(asio::use_awaitable));
            ec = wec;
            n = wn;
        }
        bool progressed = at + n >= frameEnd;
        at += n;
        if (progressed) advance();
        if (!ec) continue;
        if (at > frameStart) {
            // Part of a frame is on the wire and the rest never will be.
            (void)c.close();
            co_return;
        }
        bool timedOut = ec == asio::error::operation_aborted || ec == asio::error::timed_out;
        if (!timedOut || c.done()) co_return;
        at = frameEnd;  // abandon the frame that never started and try the next one
        advance();
    }
}

}  // namespace corvane
