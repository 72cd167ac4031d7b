// Scripted tests of a closed receive window over long pauses: a FIN into a zero window, probes that the peer
// answers, and probes that nobody answers any more.
#include "core_pair.h"

namespace netstack::script {
namespace {

connectionConfig smallReceiver() {
    connectionConfig c;
    c.receiveBufferInitial = 8192;
    c.receiveBufferMax = 8192;
    return c;
}

// The server's 8 KiB window is full and its reader pauses; the client has more queued or not.
void fillTheWindow(corePair& p, std::size_t bytes) {
    std::vector<std::uint8_t> data(bytes, 6);
    ASSERT_EQ(p.client.write(data), bytes);
    p.settle();
    p.advance(2s);
    ASSERT_EQ(p.server.readable(), 8192u);
}

TEST(tcpZeroWindow, aFinIntoAClosedWindowIsTakenAndTheDataOutlivesALongPause) {
    corePair p(1000, 5000, smallReceiver());
    p.handshake();
    fillTheWindow(p, 8192);
    p.client.shutdownSend();  // a bare FIN at the edge of a window of zero
    p.settle();
    EXPECT_EQ(p.server.state(), tcpState::closeWait);
    p.advance(30min);
    std::vector<std::uint8_t> buffer(16384);
    EXPECT_EQ(p.server.read(buffer), 8192u);
    EXPECT_TRUE(p.server.atEof());
    EXPECT_FALSE(p.server.error());
    EXPECT_FALSE(p.client.error());
}

TEST(tcpZeroWindow, answeredRetransmissionsOfAFinAreNoFailures) {
    // A peer that does not take a FIN into its closed window but keeps answering: the sender waits on.
    corePair p;
    p.handshake();
    auto closed = fromServer(p, 0, tcpFlag::ack);
    closed.window = 0;
    p.client.onSegment(closed, p.now);
    p.client.shutdownSend();
    std::size_t answered = 0;
    runAlone(p.client, p.now, 60min, [&](const sentCopy&) {
        ++answered;
        p.client.onSegment(closed, p.now);
    });
    EXPECT_GT(answered, 15u);
    EXPECT_EQ(p.client.state(), tcpState::finWait1);
    EXPECT_FALSE(p.client.error());
}

TEST(tcpZeroWindow, unansweredProbesEndTheConnectionSoonerForAnOrphan) {
    std::vector<duration> took;
    for (bool closedByApplication : {false, true}) {
        SCOPED_TRACE(closedByApplication);
        corePair p(1000, 5000, smallReceiver());
        p.handshake();
        fillTheWindow(p, 40'000);
        if (closedByApplication) p.client.close(p.now);
        // The peer vanishes: nothing it would send arrives any more.
        auto start = p.now;
        while (p.now - start < 2h && p.client.state() != tcpState::closed) runAlone(p.client, p.now, 1min);
        EXPECT_EQ(p.client.state(), tcpState::closed);
        EXPECT_EQ(p.client.error(), std::errc::timed_out);
        took.push_back(p.now - start);
    }
    EXPECT_LE(took[0], 15min);
    EXPECT_LT(took[1], took[0]);
}

}  // namespace
}  // namespace netstack::script
