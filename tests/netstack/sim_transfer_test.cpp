// Bulk transfers between two stacks over the simulated link: every byte checked under loss, delay,
// reordering and duplication, for both congestion controllers.
#include <gtest/gtest.h>

#include <random>

#include "sim_helpers.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

TEST(simTransfer, cleanLinkDeliversEveryByteAndClosesBothWays) {
    simulation sim({.delay = 5ms}, {.delay = 5ms});
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    transfer t{sim, sim.a, sim.b, pair.client, pair.server, 5'000'000};
    ASSERT_TRUE(sim.runUntil([&] { return t.pump(); }, 60s)) << "received " << t.received;
    EXPECT_FALSE(t.corrupt);
    EXPECT_EQ(pair.server->state(), tcpState::closeWait);
    pair.server->shutdownSend();
    sim.b.touch(pair.server);
    ASSERT_TRUE(sim.runUntil([&] { return pair.client->atEof() && pair.server->state() == tcpState::closed; }, 10s));
    EXPECT_EQ(pair.client->state(), tcpState::timeWait);
    EXPECT_EQ(pair.client->stats().retransmissionTimeouts, 0u);
}

}  // namespace
}  // namespace netstack::testing

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

struct impairedCase {
    const char* name;
    linkConditions forward;
    linkConditions backward;
    congestionControl congestion;
    std::uint64_t bytes;
    bool options = true;  // false: a peer without SACK and timestamps
};

class simImpaired : public ::testing::TestWithParam<impairedCase> {};

TEST_P(simImpaired, everyByteArrivesInOrderAndBothSidesClose) {
    const auto& c = GetParam();
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE(seed);
        auto forward = c.forward;
        auto backward = c.backward;
        forward.seed = seed * 7;
        backward.seed = seed * 13;
        connectionConfig tcp;
        tcp.sack = c.options;
        tcp.timestamps = c.options;
        simulation sim(forward, backward, c.congestion, seed, tcp);
        auto pair = connectPair(sim);
        ASSERT_TRUE(pair.server);
        transfer t{sim, sim.a, sim.b, pair.client, pair.server, c.bytes};
        auto start = sim.now;
        ASSERT_TRUE(sim.runUntil([&] { return t.pump(); }, 600s))
            << "received " << t.received << " of " << c.bytes << ", client " << stateName(pair.client->state());
        // Recovery must come from SACK and probes, not from timeouts, at these loss rates.
        if (c.forward.loss <= 0.02 && c.options) {
            EXPECT_LE(pair.client->stats().retransmissionTimeouts, 1u);
        }
        (void)start;
        EXPECT_FALSE(t.corrupt);
        pair.server->shutdownSend();
        sim.b.touch(pair.server);
        ASSERT_TRUE(sim.runUntil([&] { return pair.client->atEof() && pair.server->state() == tcpState::closed; }, 120s))
            << "client " << stateName(pair.client->state()) << " server " << stateName(pair.server->state());
    }
}

INSTANTIATE_TEST_SUITE_P(
    links, simImpaired,
    ::testing::Values(
        impairedCase{"loss2pct", {.delay = 10ms, .loss = 0.02}, {.delay = 10ms, .loss = 0.02}, congestionControl::bbr,
                     2'000'000},
        impairedCase{"loss2pctCubic", {.delay = 10ms, .loss = 0.02}, {.delay = 10ms, .loss = 0.02},
                     congestionControl::cubic, 2'000'000},
        impairedCase{"reorderAndDuplicate",
                     {.delay = 10ms, .jitter = 2ms, .duplicate = 0.05, .reorder = 0.05, .reorderDelay = 5ms},
                     {.delay = 10ms, .duplicate = 0.05}, congestionControl::bbr, 3'000'000},
        impairedCase{"heavyLossBothWays", {.delay = 5ms, .loss = 0.15}, {.delay = 5ms, .loss = 0.15},
                     congestionControl::bbr, 300'000},
        impairedCase{"noSackNoTimestamps", {.delay = 10ms, .loss = 0.02}, {.delay = 10ms, .loss = 0.01},
                     congestionControl::cubic, 1'000'000, false},
        impairedCase{"bottleneckQueue", {.delay = 20ms, .bytesPerSecond = 2e6, .queueBytes = 60'000},
                     {.delay = 20ms}, congestionControl::cubic, 3'000'000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(simTransfer, halfClosedSideKeepsReceivingPastEveryFinWaitLimit) {
    // Our side shuts down its sending half; the peer then sends slowly for over a minute before it closes.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        simulation sim({.delay = 10ms, .bytesPerSecond = 40'000}, {.delay = 10ms, .bytesPerSecond = 40'000});
        auto pair = connectPair(sim);
        ASSERT_TRUE(pair.server);
        auto& closer = reversed ? pair.server : pair.client;
        auto& closerCore = reversed ? sim.b : sim.a;
        auto& talker = reversed ? pair.client : pair.server;
        auto& talkerCore = reversed ? sim.a : sim.b;
        closer->shutdownSend();
        closerCore.touch(closer);
        transfer t{sim, talkerCore, closerCore, talker, closer, 3'000'000};
        ASSERT_TRUE(sim.runUntil([&] { return t.pump(); }, 200s)) << "received " << t.received;
        EXPECT_FALSE(t.corrupt);
        ASSERT_TRUE(sim.runUntil([&] { return talker->state() == tcpState::closed; }, 10s))
            << stateName(talker->state());
        EXPECT_EQ(closer->state(), tcpState::timeWait);
        EXPECT_FALSE(closer->error());
    }
}

}  // namespace
}  // namespace netstack::testing

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

TEST(simTransfer, seedSweepOfMixedImpairmentsKeepsTheStreamIntact) {
    // Each seed draws its own link: delay, jitter, loss, duplication and reordering in both directions,
    // with the controller alternating. Any lost, doubled or misplaced byte fails the pattern check.
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937_64 draw(seed);
        auto pick = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(draw); };
        auto link = [&](std::uint64_t linkSeed) {
            linkConditions c;
            c.delay = std::chrono::duration_cast<duration>(std::chrono::duration<double, std::milli>(pick(1, 40)));
            c.jitter = std::chrono::duration_cast<duration>(std::chrono::duration<double, std::milli>(pick(0, 3)));
            c.loss = pick(0, 0.05);
            c.duplicate = pick(0, 0.03);
            c.reorder = pick(0, 0.05);
            c.reorderDelay = std::chrono::duration_cast<duration>(std::chrono::duration<double, std::milli>(pick(1, 10)));
            c.seed = linkSeed;
            return c;
        };
        auto forward = link(seed * 3);
        auto backward = link(seed * 5);
        simulation sim(forward, backward, seed % 2 ? congestionControl::bbr : congestionControl::cubic, seed);
        auto pair = connectPair(sim, 80, 120s);
        ASSERT_TRUE(pair.server);
        transfer up{sim, sim.a, sim.b, pair.client, pair.server, 150'000};
        transfer down{sim, sim.b, sim.a, pair.server, pair.client, 100'000};
        ASSERT_TRUE(sim.runUntil([&] { return up.pump() & down.pump(); }, 900s))
            << "up " << up.received << " down " << down.received;
        EXPECT_FALSE(up.corrupt);
        EXPECT_FALSE(down.corrupt);
        ASSERT_TRUE(sim.runUntil(
            [&] {
                return (pair.client->state() == tcpState::timeWait || pair.client->state() == tcpState::closed) &&
                       (pair.server->state() == tcpState::timeWait || pair.server->state() == tcpState::closed);
            },
            300s))
            << stateName(pair.client->state()) << " / " << stateName(pair.server->state());
    }
}

}  // namespace
}  // namespace netstack::testing

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

TEST(simTransfer, pathSwitchReorderingIsUndoneNotPaidFor) {
    // The round trip drops from 200 ms to 40 ms with a window in flight: the packets on the new path
    // overtake those on the old one. That burst of reordering must not cost the transfer its pace.
    simulation sim({.delay = 100ms, .bytesPerSecond = 2.5e6}, {.delay = 100ms});
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    transfer t{sim, sim.a, sim.b, pair.client, pair.server, 100'000'000, false};
    ASSERT_FALSE(sim.runUntil([&] { return t.pump(); }, 5s));
    sim.aToB().setConditions({.delay = 20ms, .bytesPerSecond = 2.5e6});
    sim.bToA().setConditions({.delay = 20ms});
    auto mark = t.received;
    ASSERT_FALSE(sim.runUntil([&] { return t.pump(); }, 4s));
    const auto& stats = pair.client->stats();
    EXPECT_EQ(stats.retransmissionTimeouts, 0u);
    EXPECT_EQ(stats.recoveries, stats.undos) << "every recovery of the switch should prove spurious";
    EXPECT_GE(t.received - mark, 4 * 2'500'000 * 8 / 10) << "below 80% of the link after the switch";
    EXPECT_FALSE(t.corrupt);
}

TEST(simTransfer, stalledPathTimeoutIsRecognisedAsSpurious) {
    // The relay path stalls for a second (far past the timeout) and then delivers everything in order:
    // the timeout was needless, and the timestamps prove it, so the window comes back.
    simulation sim({.delay = 10ms, .bytesPerSecond = 2.5e6, .queueBytes = 50'000}, {.delay = 10ms},
                   congestionControl::cubic);
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    transfer t{sim, sim.a, sim.b, pair.client, pair.server, 100'000'000, false};
    ASSERT_FALSE(sim.runUntil([&] { return t.pump(); }, 3s));
    auto before = pair.client->cwnd();
    sim.aToB().stallUntil(sim.now + 1s);
    ASSERT_FALSE(sim.runUntil([&] { return t.pump(); }, 1500ms));
    const auto& stats = pair.client->stats();
    EXPECT_GE(stats.retransmissionTimeouts, 1u);
    EXPECT_GE(stats.undos, 1u);
    EXPECT_GE(pair.client->cwnd(), before / 2);
    ASSERT_FALSE(sim.runUntil([&] { return t.pump(); }, 3s));
    // At most 20 ms of propagation plus 20 ms of queue: the estimate must come back within twice that.
    EXPECT_LT(pair.client->srtt(), 80ms);
    EXPECT_FALSE(t.corrupt);
}

}  // namespace
}  // namespace netstack::testing
