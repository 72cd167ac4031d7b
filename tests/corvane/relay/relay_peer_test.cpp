// Connection deadlines and the destination's writer on a manual clock: the bounded queue of a
// destination that does not read, the end of one that stops taking bytes, and a TLS destination's
// sealed records that wait for its socket.
#include <gtest/gtest.h>

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
// clang-format on

#include <optional>
#include <thread>

#include "base/clock.h"
#include "corvane/relay/frame.h"
#include "corvane/relay/frame_reader.h"
#include "corvane/relay/loopback.h"
#include "corvane/relay/relay_peer.h"
#include "corvane/relay/tracked_conn.h"
#include "testing/test_certs.h"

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

// A destination that does not read, with small socket buffers on both sides, forwarded to by a
// sender that never waits.
class StalledDestination : public ::testing::Test {
protected:
    void SetUp() override {
        p.ours->socket().set_option(asio::socket_base::send_buffer_size(4096));
        p.ours->socket().non_blocking(true);
        limits.destinationQueueBytes = 64 * 1024;
        dest = std::make_shared<relayPeer>(p.ours, limits);
    }

    // Forwards `count` frames of `payload` bytes, numbered in their first byte, as one sender would,
    // batch by batch; every call returns at once.
    bytes forwardNumbered(int count, std::size_t payload) {
        bytes all;
        for (int i = 0; i < count; ++i) {
            bytes f = frameOf(frameData, 0x01, bytes(payload, static_cast<std::uint8_t>(i)));
            dest->forward(f);
            all.insert(all.end(), f.begin(), f.end());
            settle(io);
        }
        return all;
    }

    asio::io_context io;
    base::manualClock clock;
    tcpPair p{io, clock, 4096};
    relayLimits limits;
    std::shared_ptr<relayPeer> dest;
};

// What does not fit in the queue is dropped whole: the destination later reads whole frames in order,
// the first ones, and the queue never held more than its bound.
TEST_F(StalledDestination, QueueIsBoundedAndDropsWholeFrames) {
    constexpr int count = 400;
    constexpr std::size_t payload = 1000;
    std::size_t most = 0;
    for (int i = 0; i < count; ++i) {
        bytes numbered(payload, 0x11);
        numbered[0] = static_cast<std::uint8_t>(i >> 8);
        numbered[1] = static_cast<std::uint8_t>(i);
        dest->forward(frameOf(frameData, 0x01, numbered));
        most = std::max(most, dest->queued());
        settle(io);
    }
    EXPECT_LE(most, limits.destinationQueueBytes);
    EXPECT_GT(most, limits.destinationQueueBytes / 2);
    EXPECT_FALSE(p.ours->done());

    // The client reads again: everything it gets is whole frames, in the order they were forwarded
    // (those that did not fit are missing).
    p.theirs.non_blocking(true);
    bytes got;
    ASSERT_TRUE(runUntil(io, [&] {
        std::uint8_t buf[65536];
        asio::error_code ec;
        std::size_t n = p.theirs.read_some(asio::buffer(buf), ec);
        got.insert(got.end(), buf, buf + n);
        return dest->queued() == 0 && ec == asio::error::would_block;
    }));
    std::size_t frameSize = frameHeaderSize + payload;
    ASSERT_EQ(got.size() % frameSize, 0u);
    std::size_t frames = got.size() / frameSize;
    EXPECT_LT(frames, static_cast<std::size_t>(count)) << "a stalled destination cannot take everything";
    int last = -1;
    for (std::size_t i = 0; i < frames; ++i) {
        auto h = frameHeader::parse(std::span(got).subspan(i * frameSize).first<frameHeaderSize>());
        ASSERT_EQ(h.length, payload);
        const std::uint8_t* body = got.data() + i * frameSize + frameHeaderSize;
        int number = body[0] << 8 | body[1];
        ASSERT_GT(number, last) << "frame " << i;
        ASSERT_EQ(body[payload - 1], 0x11) << "frame " << i;
        last = number;
    }
}

// With frames waiting, a destination that takes none of their bytes for the stall limit is closed;
// one that takes some in time is not.
TEST_F(StalledDestination, ClosedAfterTheStallLimitWithoutProgress) {
    forwardNumbered(100, 1000);
    ASSERT_GT(dest->queued(), 0u);
    clock.advance(limits.destinationStallLimit - 1ms);
    settle(io);
    EXPECT_FALSE(p.ours->done());

    // The client reads a little: the limit counts again from the bytes that then go out.
    std::size_t before = dest->queued();
    bytes some(8192);
    (void)p.theirs.read_some(asio::buffer(some));
    ASSERT_TRUE(runUntil(io, [&] { return dest->queued() < before; }));
    clock.advance(limits.destinationStallLimit - 1ms);
    settle(io);
    EXPECT_FALSE(p.ours->done()) << "progress restarts the limit";
    // Once the client stops taking bytes for good, it goes.
    EXPECT_TRUE(runUntil(io, [&] {
        clock.advance(1s);
        return p.ours->done();
    }));
    EXPECT_EQ(dest->queued(), 0u) << "a closed destination holds no queue";
}

// A TLS destination whose socket is full: the frames are sealed at once, and the records that wait
// for the socket still reach the client after the sender is gone, each byte in order.
TEST(TlsDestination, SealedRecordsReachASlowClient) {
    asio::io_context io;
    base::manualClock clock;
    testing_support::testCerts certs;
    asio::ssl::context serverSettings(asio::ssl::context::tlsv13_server), clientSettings(asio::ssl::context::tlsv13_client);
    auto pair = certs.leaf("relay", "IP:127.0.0.1", 1);
    serverSettings.use_certificate_chain_file(pair.cert);
    serverSettings.use_private_key_file(pair.key, asio::ssl::context::pem);
    SSL_CTX_set_num_tickets(serverSettings.native_handle(), 0);
    clientSettings.load_verify_file(certs.caFile());

    asio::ip::tcp::acceptor ln(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket theirs(io);
    theirs.open(asio::ip::tcp::v4());
    theirs.set_option(asio::socket_base::receive_buffer_size(4096));
    theirs.connect(ln.local_endpoint());
    auto accepted = ln.accept();
    accepted.set_option(asio::socket_base::send_buffer_size(4096));
    auto ours = trackedConn::make(relayStream(tlsStream(std::move(accepted), serverSettings)), clock);
    tlsStream client(std::move(theirs), clientSettings);
    std::optional<asio::error_code> hs, hc;
    ours->stream().tls()->async_handshake(asio::ssl::stream_base::server, [&](asio::error_code ec) { hs = ec; });
    client.async_handshake(asio::ssl::stream_base::client, [&](asio::error_code ec) { hc = ec; });
    ASSERT_TRUE(runUntil(io, [&] { return hs && hc; }));
    ASSERT_FALSE(*hs || *hc);

    relayLimits limits;
    auto dest = std::make_shared<relayPeer>(ours, limits);
    bytes batch;
    for (int i = 0; i < 60; ++i) {
        bytes f = frameOf(frameData, 0x01, bytes(1000, static_cast<std::uint8_t>(i)));
        batch.insert(batch.end(), f.begin(), f.end());
    }
    dest->forward(batch);
    EXPECT_EQ(dest->queued(), 0u) << "sealed at once";
    ASSERT_GT(ours->stream().tls()->unsent(), 0u) << "the socket should have been too small for the batch";

    bytes got(batch.size());
    std::optional<asio::error_code> read;
    asio::async_read(client, asio::buffer(got), [&](asio::error_code ec, std::size_t) { read = ec; });
    ASSERT_TRUE(runUntil(io, [&] { return read.has_value(); }));
    EXPECT_FALSE(*read) << read->message();
    EXPECT_TRUE(got == batch);
    EXPECT_FALSE(ours->done());
}

}  // namespace
}  // namespace corvane
