// The relay loop in this process on a manual clock: the hello's limit, idle registered clients,
// several senders to one destination, the per-address bounds and a destination that never reads.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "corvane/relay/hello.h"
#include "corvane/relay/relay.h"
#include "corvane/relay/loopback.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using namespace corvane::testing;

class RelayLoop : public ::testing::Test {
protected:
    void SetUp() override {
        asio::co_spawn(io, relayLoop(ln, "127.0.0.1:0", plainAuthorize, {.wrap = {}, .clock = &clock, .limits = limits}),
                       [this](std::exception_ptr, base::status r) { ended = std::move(r); });
        settle(io);
    }
    std::uint16_t port() const { return ln.local_endpoint().port(); }

    // Connects and sends the hello; returns once the relay forwards for it (a frame to its own key
    // comes back to it).
    std::unique_ptr<client> join(std::uint8_t fill) {
        auto c = std::make_unique<client>(io, port());
        auto k = keyOf(fill);
        c->send(bytes(k.bytes.begin(), k.bytes.end()));
        EXPECT_TRUE(registered(*c, fill));
        return c;
    }
    bool registered(client& c, std::uint8_t fill) {
        bytes probe = frameOf(9, fill, {fill});
        c.send(probe);
        bool back = runUntil(io, [&] { return c.ended() || c.received.size() >= probe.size(); });
        bool same = back && c.received == probe;
        c.received.clear();
        return same;
    }

    asio::io_context io;
    base::manualClock clock;
    relayLimits limits;
    asio::ip::tcp::acceptor ln{io, {asio::ip::address_v4::loopback(), 0}};
    std::optional<base::status> ended;
};

TEST_F(RelayLoop, HelloHasTenSecondsAndARegisteredClientNoLimit) {
    auto idle = join(0x11);
    client silent(io, port());
    client shortHello(io, port());
    shortHello.send(bytes(31, 0x33));
    // Both hellos wait on the clock (the idle client's hello had arrived whole: no wait for it).
    ASSERT_TRUE(runUntil(io, [&] { return clock.sleepers() == 2; }));

    clock.advance(10s - 1ms);
    settle(io);
    EXPECT_FALSE(silent.ended());
    EXPECT_FALSE(shortHello.ended());
    clock.advance(1ms);
    EXPECT_TRUE(runUntil(io, [&] { return silent.ended() && shortHello.ended(); }));

    // After its hello a client has no read limit, and the relay never sends anything of its own.
    clock.advance(1h);
    settle(io);
    EXPECT_TRUE(idle->take().empty());
    EXPECT_TRUE(registered(*idle, 0x11));
}

// Frames from several senders reach one destination whole, each with its sender's key, in each
// sender's order; they interleave only at frame boundaries.
TEST_F(RelayLoop, SeveralSendersToOneDestination) {
    auto dest = join(0xdd);
    constexpr int senders = 3, framesEach = 300;
    std::vector<std::unique_ptr<client>> from;
    for (int i = 0; i < senders; ++i) from.push_back(join(static_cast<std::uint8_t>(0xa0 + i)));
    std::vector<std::thread> writers;
    for (int i = 0; i < senders; ++i) {
        writers.emplace_back([&, i] {
            for (int n = 0; n < framesEach; ++n) {
                bytes payload(static_cast<std::size_t>(1 + (n * 37 + i * 11) % 900), static_cast<std::uint8_t>(i));
                payload[0] = static_cast<std::uint8_t>(n);
                from[static_cast<std::size_t>(i)]->send(frameOf(frameData, 0xdd, payload));
            }
        });
    }
    std::map<std::uint8_t, int> next;
    std::size_t at = 0;
    int seen = 0;
    EXPECT_TRUE(runUntil(io, [&] {
        auto got = dest->take();
        dest->received.insert(dest->received.end(), got.begin(), got.end());
        while (dest->received.size() - at >= frameHeaderSize) {
            auto h = frameHeader::parse(std::span(dest->received).subspan(at).first<frameHeaderSize>());
            if (dest->received.size() - at < frameHeaderSize + h.length) break;
            std::uint8_t sender = h.peer.bytes[0];
            std::uint8_t index = sender - 0xa0;
            EXPECT_EQ(h.peer, keyOf(sender));
            EXPECT_LT(index, senders);
            auto payload = std::span(dest->received).subspan(at + frameHeaderSize, h.length);
            int n = next[sender]++;
            EXPECT_EQ(payload[0], static_cast<std::uint8_t>(n)) << "sender " << int(index);
            EXPECT_EQ(payload.size(), static_cast<std::size_t>(1 + (n * 37 + index * 11) % 900));
            at += frameHeaderSize + h.length;
            ++seen;
        }
        return seen == senders * framesEach;
    }));
    for (auto& w : writers) w.join();
}

// A relay whose per-source bounds are small enough to reach in a test.
class RelayLoopSmallBounds : public RelayLoop {
protected:
    void SetUp() override {
        limits.registeredPerSource = 2;
        RelayLoop::SetUp();
    }
};

// Silent connections from one address take no more than their share of the admission slots: a client
// from another address still gets in while they wait out their hello limit.
TEST_F(RelayLoop, SilentConnectionsFromOneAddressLeaveRoomForOthers) {
    std::vector<std::unique_ptr<client>> silent;
    for (int i = 0; i < limits.admissionSlots; ++i) silent.push_back(std::make_unique<client>(io, port()));
    // The relay takes its share of them into their hello and closes the rest at once.
    ASSERT_TRUE(runUntil(io, [&] {
        return std::ranges::count_if(silent, [](auto& c) { return c->ended(); }) ==
               limits.admissionSlots - limits.admissionSlotsPerSource;
    }));
    auto other = std::make_unique<client>(io, port(), asio::ip::make_address_v4("127.0.0.2"));
    auto k = keyOf(0x42);
    other->send(bytes(k.bytes.begin(), k.bytes.end()));
    EXPECT_TRUE(registered(*other, 0x42));
    EXPECT_EQ(clock.sleepers(), static_cast<std::size_t>(limits.admissionSlotsPerSource))
        << "the admitted silent ones still wait for their hello";
}

// Registered connections from one address are capped; other addresses are not affected.
TEST_F(RelayLoopSmallBounds, RegisteredConnectionsPerAddressAreCapped) {
    auto first = join(0x01);
    auto second = join(0x02);
    client third(io, port());
    auto k = keyOf(0x03);
    third.send(bytes(k.bytes.begin(), k.bytes.end()));
    EXPECT_TRUE(runUntil(io, [&] { return third.ended(); }));
    auto other = std::make_unique<client>(io, port(), asio::ip::make_address_v4("127.0.0.2"));
    auto ok = keyOf(0x04);
    other->send(bytes(ok.bytes.begin(), ok.bytes.end()));
    EXPECT_TRUE(registered(*other, 0x04));
    // A place freed is a place to take again.
    first.reset();
    for (int i = 0; i < 20; ++i) {  // the relay sees the end and lets the place go
        std::this_thread::sleep_for(5ms);
        settle(io);
    }
    client again(io, port());
    auto ak = keyOf(0x05);
    again.send(bytes(ak.bytes.begin(), ak.bytes.end()));
    EXPECT_TRUE(registered(again, 0x05));
    EXPECT_TRUE(registered(*second, 0x02));
}

// A sender's frames to a client that keeps up keep flowing while the same sender also addresses a
// client that never reads: nothing waits on the stalled one, whose surplus frames are dropped.
TEST_F(RelayLoop, StalledDestinationHoldsNoOtherTraffic) {
    auto a = join(0xaa);
    auto b = join(0xbb);
    auto c = std::make_unique<client>(io, port());
    c->socket().set_option(asio::socket_base::receive_buffer_size(4096));
    auto ck = keyOf(0xcc);
    c->send(bytes(ck.bytes.begin(), ck.bytes.end()));
    ASSERT_TRUE(registered(*c, 0xcc));

    // Far more for C than its buffers, the relay's included, can hold; one small frame for B after
    // each big one for C.
    constexpr int rounds = 300;
    bytes out;
    for (int i = 0; i < rounds; ++i) {
        bytes big = frameOf(frameData, 0xcc, bytes(maxFramePayload, 0xcc));
        bytes small = frameOf(frameData, 0xbb, {static_cast<std::uint8_t>(i)});
        out.insert(out.end(), big.begin(), big.end());
        out.insert(out.end(), small.begin(), small.end());
    }
    a->socket().non_blocking(true);
    std::size_t sent = 0;
    std::size_t smallSize = frameHeaderSize + 1;
    EXPECT_TRUE(runUntil(io, [&] {
        asio::error_code ec;
        if (sent < out.size()) sent += a->socket().write_some(asio::buffer(out.data() + sent, out.size() - sent), ec);
        auto got = b->take();
        b->received.insert(b->received.end(), got.begin(), got.end());
        return b->received.size() >= rounds * smallSize;
    })) << "B got " << b->received.size() / smallSize << " of " << rounds;
    for (int i = 0; i < rounds && b->received.size() >= rounds * smallSize; ++i)
        ASSERT_EQ(b->received[static_cast<std::size_t>(i) * smallSize + frameHeaderSize], static_cast<std::uint8_t>(i));

    // C, which never read, is let go once it has taken nothing for the stall limit. What the relay
    // still owed it may be dropped with the connection, so C learns of the end by writing: the
    // closed socket answers with a reset.
    for (int i = 0; i < 10; ++i) {
        clock.advance(1s);
        settle(io);
    }
    c->send(frameOf(9, 0xcc, {1}));
    EXPECT_TRUE(runUntil(io, [&] { return c->ended(); }));
}

}  // namespace
}  // namespace corvane
