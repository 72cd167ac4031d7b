// The outbound side: queues per peer, the full signal to the interface and its resume, and what
// the transmit counters claim.
#include "engine_fixture.h"

namespace {

using namespace wgtest;

// Packets from a to b, as one batch of views.
struct batch {
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<std::span<const std::uint8_t>> views;
    batch(std::size_t n, std::uint8_t src, std::uint8_t dst) {
        for (std::size_t i = 0; i < n; ++i) packets.push_back(ipv6Packet(src, dst, 60, static_cast<std::uint8_t>(i)));
        for (const auto& p : packets) views.emplace_back(p);
    }
};

TEST_F(enginePair, BurstInOneTurnAllArrivesAndOnlyWireBytesCount) {
    establish();
    for (int i = 0; i < 2000; ++i) a->dev.sendPacket(ipv6Packet(0x0a, 0x0b, 100));
    pump();
    EXPECT_EQ(b->tun.packets.size(), 2001u) << "nothing lost in one loop turn";
    EXPECT_EQ(a->dev.status(b->pub)->txBytes, wireBytes(*a)) << "exactly what the transport took";
}

using enginePairSmallQueue = enginePairWith<[](const std::string&, wg::deviceOptions& o) {
    o.outboundHighWater = 8;
    o.outboundHardCap = 32;
}>;

TEST_F(enginePairSmallQueue, SlowTransportSaysFullCountsNothingAndResumesOnce) {
    establish();
    const auto tx = a->dev.status(b->pub)->txBytes;
    a->bind.holdSends(true);
    std::size_t accepted = 0;
    bool full = false;
    for (int round = 0; round < 10 && !full; ++round) {
        batch two(2, 0x0a, 0x0b);
        full = !a->dev.sendPackets(two.views);
        accepted += 2;
        pump();
    }
    ASSERT_TRUE(full);
    // The sender holds one batch in the waiting transport call; the mark counts what is left queued.
    EXPECT_EQ(a->dev.status(b->pub)->queued, 8u);
    EXPECT_EQ(accepted, 10u);
    EXPECT_EQ(a->dev.status(b->pub)->txBytes, tx) << "nothing counted while the transport holds it";
    EXPECT_EQ(a->tun.resumes, 0u);

    // A caller that ignores the signal is held to the cap, never beyond.
    batch many(100, 0x0a, 0x0b);
    EXPECT_FALSE(a->dev.sendPackets(many.views));
    EXPECT_EQ(a->dev.status(b->pub)->queued, 32u);

    a->bind.holdSends(false);
    pump();
    EXPECT_EQ(a->tun.resumes, 1u);
    EXPECT_EQ(a->dev.status(b->pub)->queued, 0u);
    EXPECT_EQ(b->tun.packets.size(), 1u + 2 + 32) << "the first held call, then the capped queue";
    EXPECT_EQ(a->dev.status(b->pub)->txBytes, wireBytes(*a));
    batch more(4, 0x0a, 0x0b);
    EXPECT_TRUE(a->dev.sendPackets(more.views));
}

TEST_F(enginePair, OnePeersBacklogLeavesAnotherPeersHandshakeAlone) {
    establish();
    engine c(io, hub, "c", 0x0c, optionsFor("c"));
    configure(c, *a, false);
    addPeer(*a, c, true);
    ASSERT_TRUE(c.dev.up());
    batch burst(3000, 0x0a, 0x0b);
    (void)a->dev.sendPackets(burst.views);
    a->dev.sendPacket(ipv6Packet(0x0a, 0x0c, 20));
    pump();
    EXPECT_EQ(c.tun.packets.size(), 1u) << "c's handshake went out beside b's backlog";
    EXPECT_EQ(b->tun.packets.size(), 3001u);
}

TEST_F(enginePairSmallQueue, PacketsStagedForAHandshakeNeverSayFull) {
    // Staging waits for a session, not for the transport: it keeps the newest packets and lets the
    // caller go on, so one peer without a session cannot stall the others.
    batch early(200, 0x0a, 0x0b);
    EXPECT_TRUE(a->dev.sendPackets(early.views));
    EXPECT_EQ(a->dev.status(b->pub)->staged, wg::maxStagedPackets);
    pump();
    ASSERT_EQ(b->tun.packets.size(), wg::maxStagedPackets);
    EXPECT_EQ(b->tun.packets.front(), early.packets[200 - wg::maxStagedPackets]) << "the oldest were dropped";
    EXPECT_EQ(a->tun.resumes, 0u) << "nothing was refused, so no resume is owed";
}

}  // namespace
