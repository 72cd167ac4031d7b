// Keep-alive probes on an idle connection: a peer that answers keeps it for ever, a peer that has gone
// ends it once the probes go unanswered.
#include <gtest/gtest.h>

#include "sim_helpers.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

TEST(keepAlive, ALivePeerKeepsAnIdleConnectionAndOneThatHasGoneEndsIt) {
    connectionConfig tcp;
    tcp.keepAliveIdle = 60s;
    simulation sim({.delay = 10ms}, {.delay = 10ms}, congestionControl::bbr, 1, tcp);
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    auto sent = pair.client->stats().segmentsSent;
    sim.runFor(10min);
    EXPECT_EQ(pair.client->state(), tcpState::established);
    EXPECT_EQ(pair.server->state(), tcpState::established);
    // A probe a minute from each side at most (an answered probe is heard of, which restarts the wait).
    EXPECT_GE(pair.client->stats().segmentsSent - sent, 5u);
    EXPECT_LE(pair.client->stats().segmentsSent - sent, 11u);

    // The server's host goes away: nothing reaches it and nothing comes from it.
    auto all = [](std::span<const std::uint8_t>) { return true; };
    sim.aToB().dropIf = all;
    sim.bToA().dropIf = all;
    const auto gone = sim.now;
    ASSERT_TRUE(sim.runUntil([&] { return pair.client->state() == tcpState::closed; }, 10min));
    EXPECT_EQ(pair.client->error(), std::make_error_code(std::errc::timed_out));
    // A minute of silence, then four probes 15 s apart, counted from the last answer before the cut.
    EXPECT_GE(sim.now - gone, 60s);
    EXPECT_LE(sim.now - gone, 120s + 1s);
}

TEST(keepAlive, OffUnlessAsked) {
    simulation sim({.delay = 10ms}, {.delay = 10ms});
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    auto sent = pair.client->stats().segmentsSent;
    sim.runFor(30min);
    EXPECT_EQ(pair.client->stats().segmentsSent, sent);
    EXPECT_EQ(pair.client->state(), tcpState::established);
}

}  // namespace
}  // namespace netstack::testing
