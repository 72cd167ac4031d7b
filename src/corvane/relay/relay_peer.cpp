// The deadline-bounded frame writer of a registered client, in turns between senders.
#include "corvane/relay/relay_peer.h"

#include <asio/experimental/as_tuple.hpp>

#include "base/bytes.h"
#include "corvane/relay/frame.h"

namespace corvane {

namespace {

using asio::experimental::as_tuple;

std::size_t frameSizeAt(std::span<const std::uint8_t> frames, std::size_t at) {
    return frameHeaderSize + base::loadBe16(frames.data() + at + frameLengthOffset);
}

// Where the frame that holds byte `at` begins: the frames are walked from the start of the span.
std::size_t frameStartOf(std::span<const std::uint8_t> frames, std::size_t at) {
    std::size_t start = 0;
    for (std::size_t end = frameSizeAt(frames, 0); end <= at; end += frameSizeAt(frames, end)) start = end;
    return start;
}

bool timedOut(const asio::error_code& ec) { return ec == asio::error::operation_aborted || ec == asio::error::timed_out; }

// What a turn leaves: the position of the first byte not yet dealt with.
using position = std::size_t;

// The end of `frames`: nothing more is written on this call (the connection failed or was closed).
position giveUp(std::span<const std::uint8_t> frames) { return frames.size(); }

// Waits, under one frame's limit, until the frame holding byte `at` (`at` < frames.size(); the frame
// that starts at `at` when `at` is a frame boundary) has gone out.
asio::awaitable<position> finishFrame(trackedConn& c, std::span<const std::uint8_t> frames, position at) {
    std::size_t start = frameStartOf(frames, at);
    std::size_t end = start + frameSizeAt(frames, start);
    c.setWriteDeadline(c.clock().now() + forwardWriteTimeout);
    while (at < end) {
        auto [ec, n] = co_await c.async_write_some(asio::buffer(frames.data() + at, end - at), as_tuple(asio::use_awaitable));
        at += n;
        if (!ec) continue;
        if (at > start || c.stream().tls()) {
            (void)c.close();  // part of a frame is on the wire and the rest never will be
            co_return giveUp(frames);
        }
        if (timedOut(ec) && !c.done()) co_return end;  // abandon the frame that never started
        co_return giveUp(frames);
    }
    co_return end;
}

// One turn on a plain socket: the socket is non-blocking, so what it takes goes out at once, and only
// when its send buffer is full does the turn wait, for one frame.
asio::awaitable<position> plainTurn(trackedConn& c, asio::ip::tcp::socket& s, std::span<const std::uint8_t> frames,
                                    position at) {
    asio::error_code ec;
    while (at < frames.size() && !ec) at += s.write_some(asio::buffer(frames.data() + at, frames.size() - at), ec);
    if (at == frames.size()) co_return at;
    if (ec != asio::error::would_block && ec != asio::error::try_again) {
        if (at != frameStartOf(frames, at)) (void)c.close();
        co_return giveUp(frames);
    }
    co_return co_await finishFrame(c, frames, at);
}

// One turn on a stream without readiness (TLS): one write of what is left, then the rest of the frame
// it stopped in.
asio::awaitable<position> streamTurn(trackedConn& c, std::span<const std::uint8_t> frames, position at) {
    c.setWriteDeadline(c.clock().now() + forwardWriteTimeout);
    auto [ec, n] = co_await c.async_write_some(asio::buffer(frames.data() + at, frames.size() - at),
                                               as_tuple(asio::use_awaitable));
    at += n;
    if (ec) {
        (void)c.close();
        co_return giveUp(frames);
    }
    if (at == frames.size() || at == frameStartOf(frames, at)) co_return at;
    co_return co_await finishFrame(c, frames, at);
}

}  // namespace

asio::awaitable<void> forwardFrames(relayPeer& dest, std::span<const std::uint8_t> frames) {
    position at = 0;
    while (at < frames.size() && !dest.conn->done()) {
        co_await dest.mu.lock();
        base::asyncLockGuard guard(dest.mu);
        trackedConn& c = *dest.conn;
        if (auto* s = c.stream().plain()) {
            at = co_await plainTurn(c, *s, frames, at);
        } else {
            at = co_await streamTurn(c, frames, at);
        }
    }
}

}  // namespace corvane
