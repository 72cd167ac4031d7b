// Scripted tests of loss recovery: what a timeout does with SACK information, and when a recovery may be
// undone. Segments are delivered, held back or dropped by hand.
#include "core_pair.h"

namespace netstack::script {
namespace {

constexpr std::uint32_t segment = 1208;  // data per full segment with timestamps
constexpr std::uint32_t firstByte = 1001;

tcpSegment ackFromServer(const corePair& p, std::uint32_t ack, std::optional<sackBlock> block = std::nullopt) {
    auto s = fromServer(p, 0, tcpFlag::ack);
    s.ack = ack;
    if (block) {
        s.options.sack[0] = *block;
        s.options.sackCount = 1;
    }
    return s;
}

// Recovery from a report of all of a flight of `segments` but its first: that one goes again at once, alone.
void recoverTheFirstSegment(corePair& p, std::uint32_t segments) {
    p.client.onSegment(ackFromServer(p, firstByte, sackBlock{firstByte + segment, firstByte + segments * segment}),
                       p.now);
    expectExactly(p.client, p.now, {{tcpFlag::ack, firstByte, std::nullopt, segment}});
}

TEST(tcpRecovery, aTimeoutForgetsSackedDataSoARenegingReceiverGetsItAgain) {
    corePair p;
    p.handshake();
    sendFlight(p, 10);
    // The receiver reports everything but the first segment (which is resent at once), then acknowledges
    // that one alone: it has thrown the rest away.
    recoverTheFirstSegment(p, 10);
    p.client.onSegment(ackFromServer(p, firstByte + segment), p.now);
    auto later = runAlone(p.client, p.now, 10s);
    bool secondResent = std::any_of(later.begin(), later.end(),
                                    [](const sentCopy& s) { return s.header.seq == firstByte + segment; });
    EXPECT_TRUE(secondResent) << "after the timeout the data once SACKed must go again";
    EXPECT_EQ(p.client.state(), tcpState::established);
}

TEST(tcpRecovery, resendingTheOldestSegmentRestartsTheTimeout) {
    // The timeout armed for the first transmission must not fire just after the oldest segment went again:
    // that copy needs its own round trip.
    corePair p;
    p.handshake();
    std::vector<std::uint8_t> data(10 * segment, 3);
    ASSERT_EQ(p.client.write(data), data.size());
    runAlone(p.client, p.now, 150ms);  // the first flight, and a probe at its tail
    recoverTheFirstSegment(p, 10);
    runAlone(p.client, p.now, 150ms);
    EXPECT_EQ(p.client.stats().retransmissionTimeouts, 0u);
}

TEST(tcpRecovery, aNewPathEndsTheBackedOffWaitAtOnce) {
    // Data sent into a path that went dark waits on timeouts that double; when the tunnel moves to
    // another path, the next try goes now, and its timeout starts again from the base.
    corePair p;
    p.handshake();
    std::vector<std::uint8_t> data(4 * segment, 5);
    ASSERT_EQ(p.client.write(data), data.size());
    runAlone(p.client, p.now, 12s);  // nothing answers: several timeouts, each twice as long
    ASSERT_GE(p.client.stats().retransmissionTimeouts, 3u);
    // Right after the latest timeout the next one is seconds away.
    auto due = p.client.nextWakeup();
    ASSERT_TRUE(due);
    p.now = *due;
    p.client.onTimer(p.now);
    // A timeout resends the whole flight: four segments are what the controller's smallest window allows.
    expectExactly(p.client, p.now, fullSegments(firstByte, 4));
    auto waiting = p.client.nextWakeup();
    ASSERT_TRUE(waiting);
    EXPECT_GT(*waiting - p.now, 2s);

    p.now += 100ms;
    ASSERT_TRUE(p.client.retryNow(p.now));
    EXPECT_EQ(p.client.nextWakeup(), p.now);
    p.client.onTimer(p.now);
    auto resent = expectExactly(p.client, p.now, fullSegments(firstByte, 4));
    auto next = p.client.nextWakeup();
    ASSERT_TRUE(next);
    EXPECT_LT(*next - p.now, 2s);

    // The new path answers: everything arrives and nothing is left to retry.
    p.deliver(p.server, resent[0], p.dropNextFromClient);
    p.advance(2s);
    EXPECT_EQ(p.server.readable(), data.size());
    EXPECT_FALSE(p.client.retryNow(p.now));
}

TEST(tcpRecovery, aNewPathLeavesATimerThatNeverBackedOffAlone) {
    corePair p;
    p.handshake();
    std::vector<std::uint8_t> data(2 * segment, 6);
    ASSERT_EQ(p.client.write(data), data.size());
    expectExactly(p.client, p.now, fullSegments(firstByte, 2));
    auto armed = p.client.nextWakeup();
    EXPECT_FALSE(p.client.retryNow(p.now));
    EXPECT_EQ(p.client.nextWakeup(), armed);
}

// Delivers the chosen segments to the server in order and hands every answer back to the client.
void deliverToServer(corePair& p, std::vector<sentCopy*> segments) {
    for (auto* s : segments) {
        bool keep = false;
        p.deliver(p.server, *s, keep);
        for (auto& answer : drain(p.server, p.now)) p.deliver(p.client, answer, keep);
    }
}

TEST(tcpRecovery, undoOnlyWhenEveryRetransmissionProvedNeedless) {
    struct row {
        const char* name;
        bool heldOriginal;  // the third segment is only late (held back), not lost
    };
    for (auto r : {row{"a duplicate of data never resent", false}, row{"one needless resend reported twice", true}}) {
        SCOPED_TRACE(r.name);
        connectionConfig config;
        config.congestion = congestionControl::cubic;
        corePair p(1000, 5000, config);
        p.handshake();
        std::vector<std::uint8_t> data(10 * segment, 2);
        ASSERT_EQ(p.client.write(data), data.size());
        auto sent = expectExactly(p.client, p.now, fullSegments(firstByte, 10));
        p.now += 10ms;
        // The sixth segment is lost for real; the third is held back or arrives.
        std::vector<sentCopy*> first = {&sent[0], &sent[1], &sent[3], &sent[4], &sent[6], &sent[7], &sent[8], &sent[9]};
        if (!r.heldOriginal) first.insert(first.begin() + 2, &sent[2]);
        deliverToServer(p, first);
        // The holes are resent once the reordering window (a quarter of the 10 ms round trip) has passed.
        auto resent = runAlone(p.client, p.now, 5ms);
        ASSERT_EQ(resent.size(), r.heldOriginal ? 2u : 1u);
        EXPECT_EQ(p.client.stats().recoveries, 1u);
        p.now += 10ms;
        if (r.heldOriginal) {
            // The original arrives after all: its ACK echoes the old timestamp, and the resent copy then
            // draws a duplicate report. Both speak of the same one needless resend.
            deliverToServer(p, {&sent[2], &resent[0]});
        } else {
            // A copy of the first segment (duplicated by the path) draws a duplicate report.
            deliverToServer(p, {&sent[0]});
        }
        deliverToServer(p, {&resent.back()});
        EXPECT_EQ(p.client.bytesInFlight(), 0u);
        EXPECT_EQ(p.client.stats().undos, 0u) << "the sixth segment's loss was real";
    }
}

}  // namespace
}  // namespace netstack::script
