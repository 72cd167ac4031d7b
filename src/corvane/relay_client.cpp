// The per-client write lock and the deadline-bounded frame writer.
#include "corvane/relay_client.h"

#include <asio/experimental/as_tuple.hpp>

#include "base/bytes.h"
#include "corvane/frame.h"

namespace corvane {

asio::awaitable<void> writeLock::lock() {
    if (!held_) {
        held_ = true;
        co_return;
    }
    asio::use_awaitable_t<> token;
    co_await asio::async_initiate<asio::use_awaitable_t<>, void()>(
        [this](auto handler) { waiters_.push_back(std::make_unique<waiter<decltype(handler)>>(std::move(handler))); },
        token);
}

void writeLock::unlock() {
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    // The lock passes straight to the first waiter, so nobody can slip in between.
    auto next = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    if (waiters_.empty()) waiters_.shrink_to_fit();
    next->resume();
}

namespace {

struct lockGuard {
    explicit lockGuard(writeLock& l) : lock(l) {}
    ~lockGuard() { lock.unlock(); }
    lockGuard(const lockGuard&) = delete;
    lockGuard& operator=(const lockGuard&) = delete;
    writeLock& lock;
};

std::size_t frameSizeAt(std::span<const std::uint8_t> frames, std::size_t at) {
    return frameHeaderSize + base::loadBe16(frames.data() + at + frameLengthOffset);
}

}  // namespace

asio::awaitable<void> forwardFrames(relayClient& dest, std::span<const std::uint8_t> frames) {
    using clock = trackedConn::clock;
    co_await dest.mu.lock();
    lockGuard guard(dest.mu);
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
