// Two stacks over the simulated link, watching what the path sees: the size of every packet, the pace after
// the round trip changes under a receiver, and when a hole is repaired.
#include <gtest/gtest.h>

#include "netstack/wire.h"
#include "sim_helpers.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

TEST(simPaths, noPacketExceedsTheMtuEvenWhenDataCarriesSackBlocks) {
    // Data flows both ways and both ways lose packets, so data segments also report holes in the other
    // direction's stream.
    simulation sim({.delay = 10ms, .loss = 0.03, .seed = 3}, {.delay = 10ms, .loss = 0.03, .seed = 4});
    std::size_t largest = 0;
    auto watch = [&](std::span<const std::uint8_t> p) {
        largest = std::max(largest, p.size());
        return false;
    };
    sim.aToB().dropIf = watch;
    sim.bToA().dropIf = watch;
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    transfer up{sim, sim.a, sim.b, pair.client, pair.server, 2'000'000};
    transfer down{sim, sim.b, sim.a, pair.server, pair.client, 2'000'000};
    ASSERT_TRUE(sim.runUntil([&] { return up.pump() & down.pump(); }, 300s));
    EXPECT_FALSE(up.corrupt || down.corrupt);
    EXPECT_LE(largest, 1280u);
}

TEST(simPaths, aReceiverTunesItsBufferToTheRoundTripItSeesNow) {
    // The handshake takes 4 ms; then the path becomes 200 ms long (a switch of path). The receiver sends
    // no data of its own, so only the timestamps on what it receives can tell it the new round trip.
    const double rate = 3.125e6;  // 25 Mbit/s: five times what 128 KiB carries in 200 ms
    simulation sim({.delay = 2ms, .bytesPerSecond = rate, .queueBytes = 1'000'000}, {.delay = 2ms});
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    transfer t{sim, sim.a, sim.b, pair.client, pair.server, 10'000'000'000, false};
    ASSERT_FALSE(sim.runUntil([&] { return t.pump(); }, 1s));
    sim.aToB().setConditions({.delay = 100ms, .bytesPerSecond = rate, .queueBytes = 1'000'000});
    sim.bToA().setConditions({.delay = 100ms});
    ASSERT_FALSE(sim.runUntil([&] { return t.pump(); }, 15s));
    auto mark = t.received;
    ASSERT_FALSE(sim.runUntil([&] { return t.pump(); }, 10s));
    double mbit = static_cast<double>(t.received - mark) * 8 / 10 / 1e6;
    EXPECT_GT(mbit, 15) << "receive buffer " << pair.server->receiveBufferSize();
    EXPECT_FALSE(t.corrupt);
}

TEST(simPaths, aReaderThatTakesAFewBytesPerRoundTripKeepsItsBufferAndClosesItsWindow) {
    // One byte read in the first round trip and 999 in the next are no rate to size a window by. Growth
    // measured against so small a start opened the whole buffer at once, and a reader that then paused
    // never closed its window: the sender kept sending into it.
    simulation sim({.delay = 5ms}, {.delay = 5ms});
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    const auto initial = pair.server->receiveBufferSize();
    std::vector<std::uint8_t> chunk(64 * 1024, 7);
    auto runWriting = [&](duration span) {
        for (auto end = sim.now + span; sim.now < end;) {
            (void)pair.client->write(chunk);
            sim.a.touch(pair.client);
            sim.runFor(1ms);
        }
    };
    std::array<std::uint8_t, 999> sink{};
    runWriting(8ms);
    for (std::size_t n : {std::size_t{1}, sink.size()}) {
        ASSERT_EQ(pair.server->read(std::span(sink).first(n)), n);
        sim.b.touch(pair.server);
        runWriting(12ms);  // a round trip and more, with data arriving all along
    }
    runWriting(3s);
    EXPECT_EQ(pair.server->receiveBufferSize(), initial);
    EXPECT_LE(pair.server->readable(), initial) << "the paused reader's window stayed open";
}

TEST(simPaths, aHoleSeenByAnAckThatAlsoAdvancesIsRepairedAfterTheReorderWindow) {
    // Three segments, the middle one lost. The ACK for the first also reports the third: the hole is
    // resent a reordering window (a quarter of the 100 ms round trip) later, not after a probe.
    simulation sim({.delay = 50ms}, {.delay = 50ms});
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    transfer warm{sim, sim.a, sim.b, pair.client, pair.server, 300'000, false};
    ASSERT_TRUE(sim.runUntil([&] { return warm.pump(); }, 30s));
    sim.runFor(1s);
    std::size_t dataSegments = 0;
    std::optional<std::uint32_t> hole;
    std::optional<timePoint> lostAt;
    std::optional<timePoint> resentAt;
    sim.aToB().dropIf = [&](std::span<const std::uint8_t> p) {
        auto seg = tcpSegment::parse(ipv6Packet::parse(p)->payload);
        if (seg->payload.empty()) return false;
        if (++dataSegments == 2) {
            hole = seg->seq;
            lostAt = sim.now;
            return true;
        }
        if (hole && seg->seq == *hole && !resentAt) resentAt = sim.now;
        return false;
    };
    std::vector<std::uint8_t> data(3 * 1208, 8);
    ASSERT_EQ(pair.client->write(data), data.size());
    sim.a.touch(pair.client);
    std::vector<std::uint8_t> buffer(8192);
    std::size_t got = 0;
    ASSERT_TRUE(sim.runUntil([&] { got += pair.server->read(buffer); return got == data.size(); }, 5s));
    ASSERT_TRUE(lostAt && resentAt);
    EXPECT_LE(*resentAt - *lostAt, 100ms + 25ms + 10ms);
}

}  // namespace
}  // namespace netstack::testing
