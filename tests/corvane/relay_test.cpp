// Relay pieces below the process: discovery replies, listen text, connection deadlines and the
// destination writer's handling of a stalled peer.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <optional>
#include <thread>

#include "corvane/frame.h"
#include "corvane/relay_client.h"
#include "corvane/relay_listen.h"
#include "corvane/stun.h"
#include "corvane/tracked_conn.h"
#include "run_task.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using bytes = std::vector<std::uint8_t>;

bytes request(std::string_view text) { return bytes(text.begin(), text.end()); }

TEST(Stun, RepliesWithTheSourceEndpointText) {
    struct row {
        const char* address;
        std::uint16_t port;
        const char* text;
    };
    for (auto [address, port, text] : {row{"192.0.2.1", 600, "192.0.2.1:600"},
                                       row{"::ffff:192.0.2.1", 600, "192.0.2.1:600"},
                                       row{"2001:db8::1", 600, "[2001:db8::1]:600"},
                                       row{"2001:db8:0:1:0:0:0:1", 65535, "[2001:db8:0:1::1]:65535"}}) {
        SCOPED_TRACE(address);
        asio::ip::udp::endpoint from(asio::ip::make_address(address), port);
        auto reply = stunReply(request("cvstun?\x01\x02\x03\x04\x05\x06\x07\x08"), from);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, request(std::string("cvstun!\x01\x02\x03\x04\x05\x06\x07\x08") + text));
    }
    asio::ip::udp::endpoint v4(asio::ip::make_address("192.0.2.1"), 600);
    EXPECT_EQ(stunReply(request("cvstun?abcdefgh"), v4)->size(), 28u);
}

TEST(Stun, IgnoresAnythingButAFifteenByteRequest) {
    asio::ip::udp::endpoint from(asio::ip::make_address("192.0.2.1"), 600);
    for (auto bad : {"cvstun?abcdefg", "cvstun?abcdefghi", "cvstun!abcdefgh", "CVSTUN?abcdefgh", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(stunReply(request(bad), from));
    }
}

TEST(RelayListen, SplitsHostAndPort) {
    struct row {
        const char* text;
        const char* host;
        const char* port;
        const char* error;
    };
    for (auto [text, host, port, error] : {
             row{":7000", "", "7000", nullptr},
             row{"127.0.0.1:0", "127.0.0.1", "0", nullptr},
             row{"[::1]:7000", "::1", "7000", nullptr},
             row{"localhost:http", "localhost", "http", nullptr},
             row{"7000", nullptr, nullptr, "address 7000: missing port in address"},
             row{"::1:7000", nullptr, nullptr, "address ::1:7000: too many colons in address"},
             row{"[::1:7000", nullptr, nullptr, "address [::1:7000: missing ']' in address"},
         }) {
        SCOPED_TRACE(text);
        auto r = splitHostPort(text);
        if (error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), error);
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(r->first, host);
        EXPECT_EQ(r->second, port);
    }
}

TEST(RelayListen, EmptyHostTakesEveryAddressAndPortZeroDiffers) {
    asio::io_context io;
    auto ln = listenTcp(io, ":0");
    ASSERT_TRUE(ln) << ln.error().message();
    EXPECT_TRUE(ln->local_endpoint().address().is_unspecified());
    auto bad = listenTcp(io, "127.0.0.1");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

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
    relayClient dest(p.ours);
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
