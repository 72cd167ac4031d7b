// Connection deadlines and the destination writer's handling of a stalled peer.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <optional>
#include <thread>

#include "corvane/relay/frame.h"
#include "corvane/relay/relay_peer.h"
#include "corvane/relay/tracked_conn.h"
#include "corvane/run_task.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using bytes = std::vector<std::uint8_t>;

// A connected loopback TCP pair: `ours` wrapped, `theirs` plain.
struct tcpPair {
    explicit tcpPair(asio::io_context& io, int receiveBuffer = 0) : theirs(io) {
        asio::ip::tcp::acceptor ln(io, {asio::ip::address_v4::loopback(), 0});
        theirs.open(asio::ip::tcp::v4());
        if (receiveBuffer) theirs.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        theirs.connect(ln.local_endpoint());
        ours = trackedConn::make(ln.accept());
    }
    std::shared_ptr<trackedConn> ours;
    asio::ip::tcp::socket theirs;
};

TEST(TrackedConn, ReadDeadlineFailsTheReadButKeepsTheConnection) {
    asio::io_context io;
    tcpPair p(io);
    p.ours->setReadDeadline(trackedConn::clock::now() + 50ms);
    std::array<std::uint8_t, 4> buf;
    auto [ec, n] = runTask(io, [&]() -> asio::awaitable<std::tuple<asio::error_code, std::size_t>> {
        co_return co_await asio::async_read(*p.ours, asio::buffer(buf), as_tuple(asio::use_awaitable));
    }());
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_FALSE(p.ours->done());
    // Past its deadline a new read fails at once; cleared, the connection reads again.
    auto [late, ln] = runTask(io, [&]() -> asio::awaitable<std::tuple<asio::error_code, std::size_t>> {
        co_return co_await asio::async_read(*p.ours, asio::buffer(buf), as_tuple(asio::use_awaitable));
    }());
    EXPECT_EQ(late, asio::error::timed_out);
    p.ours->setReadDeadline(std::nullopt);
    asio::write(p.theirs, asio::buffer("ping", 4));
    auto [ok, on] = runTask(io, [&]() -> asio::awaitable<std::tuple<asio::error_code, std::size_t>> {
        co_return co_await asio::async_read(*p.ours, asio::buffer(buf), as_tuple(asio::use_awaitable));
    }());
    EXPECT_FALSE(ok);
    EXPECT_EQ(on, 4u);
    (void)n;
    (void)ln;
}

TEST(TrackedConn, DoneFiresOnceOnFirstClose) {
    asio::io_context io;
    tcpPair p(io);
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

// A destination that never reads: a frame that cannot start within the deadline is abandoned and
// the connection stays.
TEST(ForwardFrames, FrameThatNeverStartsIsAbandonedWithoutClosing) {
    asio::io_context io;
    tcpPair p(io, 4096);
    p.ours->socket().set_option(asio::socket_base::send_buffer_size(4096));
    p.ours->socket().non_blocking(true);
    relayPeer dest(p.ours);
    // Fill the pipe with small frames until a write would block, so the next frame starts cleanly on
    // a frame boundary.
    bytes small = *encodeFrame(frameData, key{}, bytes(100));
    // Full means a pause lets no more in (acknowledgements free the send buffer for a while).
    for (std::size_t wrote = 1; wrote > 0;) {
        wrote = 0;
        asio::error_code ec;
        while (!ec) wrote += p.ours->socket().write_some(asio::buffer(small), ec);
        ASSERT_EQ(ec, asio::error::would_block);
        std::this_thread::sleep_for(50ms);
    }
    auto start = std::chrono::steady_clock::now();
    bytes big = *encodeFrame(frameData, key{}, bytes(maxFramePayload));
    runTask(io, [&]() -> asio::awaitable<int> {
        co_await forwardFrames(dest, big);
        co_return 0;
    }());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7000ms);
    EXPECT_FALSE(p.ours->done()) << "a frame that never started must not close the connection";
    // (A frame cut part way, which closes the connection, is shown end to end in the relay's e2e tests.)
}

}  // namespace
}  // namespace corvane
