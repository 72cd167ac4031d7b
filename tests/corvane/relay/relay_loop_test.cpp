// The relay loop in this process on a manual clock: the hello's limit, idle registered clients, and
// several senders to one destination.
#include <gtest/gtest.h>

#include <asio.hpp>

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
        asio::co_spawn(io, relayLoop(ln, "127.0.0.1:0", plainAuthorize, {.wrap = {}, .clock = &clock}),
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

}  // namespace
}  // namespace corvane
