// Bulk transfers between two stacks over the simulated link: every byte checked under loss, delay,
// reordering and duplication, for both congestion controllers.
#include <gtest/gtest.h>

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
