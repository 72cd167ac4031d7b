// Connection deadlines and the destination writer on a manual clock: a stalled destination, frames
// abandoned whole, and turns between senders.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <optional>
#include <thread>

#include "base/clock.h"
#include "corvane/relay/frame.h"
#include "corvane/relay/frame_reader.h"
#include "corvane/relay/loopback.h"
#include "corvane/relay/relay_peer.h"
#include "corvane/relay/tracked_conn.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace corvane::testing;
using asio::experimental::as_tuple;

// Starts a read of 4 bytes on the connection; `result` is set when it ends.
void startRead(asio::io_context& io, trackedConn& c, std::optional<asio::error_code>& result) {
    static std::array<std::uint8_t, 4> buf;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_read(c, asio::buffer(buf), as_tuple(asio::use_awaitable));
            (void)n;
            result = ec;
        },
        asio::detached);
}

TEST(TrackedConn, ReadDeadlineFailsTheReadButKeepsTheConnection) {
    asio::io_context io;
    base::manualClock clock;
    tcpPair p(io, clock);
    p.ours->setReadDeadline(clock.now() + 10s);
    std::optional<asio::error_code> first;
    startRead(io, *p.ours, first);
    clock.advance(10s - 1ms);
    settle(io);
    EXPECT_FALSE(first) << "the deadline is not due yet";
    clock.advance(1ms);
    ASSERT_TRUE(runUntil(io, [&] { return first.has_value(); }));
    EXPECT_EQ(*first, asio::error::operation_aborted);
    EXPECT_FALSE(p.ours->done());

    // Past its deadline a new read fails at once; cleared, the connection reads again.
    std::optional<asio::error_code> late;
    startRead(io, *p.ours, late);
    ASSERT_TRUE(runUntil(io, [&] { return late.has_value(); }));
    EXPECT_EQ(*late, asio::error::timed_out);
    p.ours->setReadDeadline(std::nullopt);
    std::optional<asio::error_code> cleared;
    startRead(io, *p.ours, cleared);
    asio::write(p.theirs, asio::buffer("ping", 4));
    ASSERT_TRUE(runUntil(io, [&] { return cleared.has_value(); }));
    EXPECT_FALSE(*cleared);
}

TEST(TrackedConn, DoneFiresOnceOnFirstClose) {
    asio::io_context io;
    tcpPair p(io, base::systemClock());
    bool woke = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await p.ours->waitDone();
            woke = true;
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(woke);
    EXPECT_TRUE(p.ours->close());
    EXPECT_TRUE(p.ours->done());
    (void)p.ours->close();  // again: harmless
    io.run();
    EXPECT_TRUE(woke);
}

// A destination that does not read, its pipe filled with small frames up to a frame boundary, so the
// next frame cannot start.
class StalledDestination : public ::testing::Test {
protected:
    void SetUp() override {
        p.ours->socket().set_option(asio::socket_base::send_buffer_size(4096));
        p.ours->socket().non_blocking(true);
        // Full means a pause lets no more in (acknowledgements free the send buffer for a while).
        for (std::size_t wrote = 1; wrote > 0;) {
            wrote = 0;
            asio::error_code ec;
            while (!ec) {
                std::size_t n = p.ours->socket().write_some(asio::buffer(small), ec);
                wrote += n;
                ASSERT_TRUE(n == 0 || n == small.size()) << "a small frame went out in part";
            }
            ASSERT_EQ(ec, asio::error::would_block);
            filled += wrote;
            std::this_thread::sleep_for(50ms);
        }
    }

    // Starts forwarding `frames`; `finished` turns true when the call returns.
    void forward(const bytes& frames, bool& finished) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await forwardFrames(dest, frames);
                finished = true;
            },
            asio::detached);
    }

    // Reads everything the destination was sent, until `want` bytes have come.
    bytes drain(std::size_t want) {
        bytes got(want);
        asio::read(p.theirs, asio::buffer(got));
        return got;
    }

    asio::io_context io;
    base::manualClock clock;
    tcpPair p{io, clock, 4096};
    relayPeer dest{p.ours};
    bytes small = frameOf(frameData, 0x01, bytes(100, 0x11));
    std::size_t filled = 0;
};

// A frame that cannot start within its 5 seconds is abandoned as a whole: the connection stays, and
// the destination later reads only whole frames, the abandoned one absent.
TEST_F(StalledDestination, FrameThatNeverStartsIsAbandonedWhole) {
    bytes big = frameOf(frameData, 0x02, bytes(maxFramePayload, 0x22));
    bool finished = false;
    forward(big, finished);
    settle(io);
    clock.advance(forwardWriteTimeout - 1ms);
    settle(io);
    EXPECT_FALSE(finished);
    clock.advance(1ms);
    ASSERT_TRUE(runUntil(io, [&] { return finished; }));
    EXPECT_FALSE(p.ours->done()) << "a frame that never started must not close the connection";

    bytes after = frameOf(frameCallMe, 0x03, {'x'});
    bool sent = false;
    forward(after, sent);
    std::thread reader([&] {
        bytes got = drain(filled + after.size());
        EXPECT_EQ(bytes(got.end() - static_cast<std::ptrdiff_t>(after.size()), got.end()), after);
        for (std::size_t at = 0; at < filled; at += small.size())
            ASSERT_EQ(bytes(got.begin() + static_cast<std::ptrdiff_t>(at), got.begin() + static_cast<std::ptrdiff_t>(at + small.size())), small)
                << "at " << at;
    });
    EXPECT_TRUE(runUntil(io, [&] { return sent; }));
    reader.join();
}

// Two senders to one stalled destination take turns: the second waits for one frame of the first,
// not for its whole batch.
TEST_F(StalledDestination, SendersTakeTurnsOfOneFrame) {
    bytes batch;
    for (int i = 0; i < 3; ++i) {
        auto f = frameOf(frameData, 0x0a, bytes(1000, static_cast<std::uint8_t>(i)));
        batch.insert(batch.end(), f.begin(), f.end());
    }
    bytes single = frameOf(frameData, 0x0b, bytes(1000, 0xbb));
    bool firstDone = false, secondDone = false;
    forward(batch, firstDone);
    settle(io);
    forward(single, secondDone);
    settle(io);
    clock.advance(forwardWriteTimeout);  // the first sender's first frame is abandoned; the second's turn
    settle(io);
    EXPECT_FALSE(secondDone);
    clock.advance(forwardWriteTimeout);  // the second sender's frame is abandoned
    ASSERT_TRUE(runUntil(io, [&] { return secondDone; }));
    EXPECT_FALSE(firstDone) << "the first sender still has two frames to try";
    settle(io);
    clock.advance(forwardWriteTimeout);
    settle(io);
    clock.advance(forwardWriteTimeout);
    EXPECT_TRUE(runUntil(io, [&] { return firstDone; }));
    EXPECT_FALSE(p.ours->done());
}

}  // namespace
}  // namespace corvane
