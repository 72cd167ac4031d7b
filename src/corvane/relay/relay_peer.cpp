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

bool timedOut(const asio::error_code& ec) { return ec == asio::error::operation_aborted || ec == asio::error::timed_out; }

// Where forwarding stands in a run of frames: `at` is the first byte not yet dealt with, `start` the
// beginning of the frame that holds it. Both only move forward, so finding frame boundaries costs one
// walk over the run in all.
struct cursor {
    std::span<const std::uint8_t> frames;
    std::size_t at = 0;
    std::size_t start = 0;

    [[nodiscard]] bool done() const { return at >= frames.size(); }
    [[nodiscard]] std::size_t left() const { return frames.size() - at; }
    // The start of the frame that holds byte `byte` (< frames.size(), not before `start`).
    [[nodiscard]] std::size_t frameHolding(std::size_t byte) const {
        std::size_t from = start;
        for (std::size_t end = from + frameSizeAt(frames, from); end <= byte; end += frameSizeAt(frames, end)) from = end;
        return from;
    }
    void advance(std::size_t n) {
        at += n;
        if (!done()) start = frameHolding(at);
    }
    [[nodiscard]] bool onBoundary() const { return done() || at == start; }
    [[nodiscard]] std::size_t frameEnd() const { return start + frameSizeAt(frames, start); }
    // Nothing more is written on this call (the connection failed or was closed).
    void giveUp() { at = frames.size(); }
};

// Part of a frame is on the wire and the rest never will be: the client's stream cannot be brought
// back in step.
void cut(trackedConn& c, cursor& run) {
    (void)c.close();
    run.giveUp();
}

// How much a turn that has to wait may still write: up to the first frame boundary this far on.
constexpr std::size_t turnBudget = 64 * 1024;

// The waiting part of a turn: each write waits for room under the limit of the frame it starts in and
// offers everything up to the turn's end, the first frame boundary `turnBudget` bytes on, so each
// wake-up writes as much as the connection takes. A frame that never starts within its limit is
// abandoned and ends the turn; one cut off part way closes the connection. With a stalled destination
// the turn therefore ends within one frame's limit.
asio::awaitable<void> waitingTurn(trackedConn& c, cursor& run) {
    std::size_t turnEnd = run.left() <= turnBudget ? run.frames.size() : run.frameHolding(run.at + turnBudget);
    if (turnEnd <= run.at) turnEnd = run.frameEnd();
    while (run.at < turnEnd) {
        c.setWriteDeadline(c.clock().now() + forwardWriteTimeout);
        auto [ec, n] = co_await c.async_write_some(asio::buffer(run.frames.data() + run.at, turnEnd - run.at),
                                                   as_tuple(asio::use_awaitable));
        run.advance(n);
        if (!ec) continue;
        if (!run.onBoundary() || c.stream().tls()) co_return cut(c, run);
        if (timedOut(ec) && !c.done()) {  // abandon the frame that never started
            run.advance(run.frameEnd() - run.at);
            co_return;
        }
        co_return run.giveUp();
    }
}

// One turn on a plain socket: the socket is non-blocking, so what it takes goes out at once, and only
// when its send buffer is full does the turn wait.
asio::awaitable<void> plainTurn(trackedConn& c, asio::ip::tcp::socket& s, cursor& run) {
    asio::error_code ec;
    std::size_t n = 0;
    while (n < run.left() && !ec) n += s.write_some(asio::buffer(run.frames.data() + run.at + n, run.left() - n), ec);
    run.advance(n);
    if (run.done()) co_return;
    if (ec != asio::error::would_block && ec != asio::error::try_again)
        co_return run.onBoundary() ? run.giveUp() : cut(c, run);
    co_await waitingTurn(c, run);
}

// One turn on a stream without readiness (TLS): one write of what is left, then the rest of the turn.
asio::awaitable<void> streamTurn(trackedConn& c, cursor& run) {
    c.setWriteDeadline(c.clock().now() + forwardWriteTimeout);
    auto [ec, n] = co_await c.async_write_some(asio::buffer(run.frames.data() + run.at, run.left()),
                                               as_tuple(asio::use_awaitable));
    run.advance(n);
    if (ec) co_return cut(c, run);
    if (run.onBoundary()) co_return;
    co_await waitingTurn(c, run);
}

}  // namespace

asio::awaitable<void> forwardFrames(relayPeer& dest, std::span<const std::uint8_t> frames) {
    cursor run{frames};
    while (!run.done() && !dest.conn->done()) {
        co_await dest.mu.lock();
        base::asyncLockGuard guard(dest.mu);
        trackedConn& c = *dest.conn;
        if (auto* s = c.stream().plain()) {
            co_await plainTurn(c, *s, run);
        } else {
            co_await streamTurn(c, run);
        }
    }
}

}  // namespace corvane
