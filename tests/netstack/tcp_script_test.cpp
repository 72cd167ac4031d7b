// Scripted tests of single rules against connection cores: segments written by hand go in at chosen
// times, and exactly the expected segments must come out.
#include "core_pair.h"

namespace netstack::script {
namespace {

TEST(tcpScript, handshakeNegotiatesOptions) {
    corePair p;
    p.client.openActive(p.now);
    auto syn = expectExactly(p.client, p.now, {{tcpFlag::syn, 1000u}});
    const auto& o = syn[0].header.options;
    EXPECT_EQ(o.mss, 1220);
    EXPECT_EQ(o.windowScale, tcpDefaults::receiveWindowScale);
    EXPECT_TRUE(o.sackPermitted);
    EXPECT_TRUE(o.timestamp.has_value());
    p.server.openPassive(syn[0].header, p.now);
    expectExactly(p.server, p.now, {{tcpFlag::syn | tcpFlag::ack, 5000u, 1001u}});
}

TEST(tcpScript, resetRulesInEstablished) {
    // Exact RST kills the connection; an in-window inexact one draws a challenge ACK; outside, nothing.
    struct row {
        std::int32_t offset;
        bool closes;
        bool challenge;
    };
    for (auto r : {row{0, true, false}, row{1, false, true}, row{500000, false, false}}) {
        SCOPED_TRACE(r.offset);
        corePair p;
        p.handshake();
        auto rst = fromServer(p, r.offset, tcpFlag::rst);
        p.client.onSegment(rst, p.now);
        EXPECT_EQ(p.client.state() == tcpState::closed, r.closes);
        expectExactly(p.client, p.now, r.challenge ? shapes{{tcpFlag::ack, 1001u, 5001u}} : shapes{});
        if (r.closes) {
            EXPECT_EQ(p.client.error(), std::errc::connection_reset);
        }
    }
}

TEST(tcpScript, synOnEstablishedDrawsChallengeAckAndIsRateLimited) {
    corePair p;
    p.handshake();
    std::size_t acks = 0;
    for (int i = 0; i < 50; ++i) {
        p.client.onSegment(fromServer(p, 3, tcpFlag::syn), p.now);
        acks += drain(p.client, p.now).size();
    }
    EXPECT_EQ(p.client.state(), tcpState::established);
    EXPECT_EQ(acks, static_cast<std::size_t>(tcpDefaults::challengeAcksPerSecond));
}

TEST(tcpScript, finBeyondAGapWaitsForTheMissingData) {
    corePair p;
    p.handshake();
    std::vector<std::uint8_t> data(2000, 0x41);
    auto late = fromServer(p, 1000, tcpFlag::ack | tcpFlag::fin);
    late.payload = std::span(data).subspan(1000);
    p.client.onSegment(late, p.now);
    EXPECT_EQ(p.client.readable(), 0u);
    EXPECT_FALSE(p.client.atEof());
    auto sack = expectExactly(p.client, p.now, {{tcpFlag::ack, 1001u, 5001u}});
    ASSERT_GE(sack[0].header.options.sackCount, 1);
    EXPECT_EQ(sack[0].header.options.sack[0], (sackBlock{6001, 7001}));
    auto first = fromServer(p, 0, tcpFlag::ack);
    first.payload = std::span(data).first(1000);
    p.client.onSegment(first, p.now);
    EXPECT_EQ(p.client.readable(), 2000u);
    EXPECT_EQ(p.client.state(), tcpState::closeWait);
    std::vector<std::uint8_t> out(4000);
    EXPECT_EQ(p.client.read(out), 2000u);
    EXPECT_TRUE(p.client.atEof());
}

TEST(tcpScript, ackOfDataButNotFinStaysInFinWait1) {
    corePair p;
    p.handshake();
    std::vector<std::uint8_t> data(100, 1);
    p.client.write(data);
    p.client.shutdownSend();
    // The FIN rides on the last data segment.
    expectExactly(p.client, p.now, {{tcpFlag::ack | tcpFlag::fin, 1001u, 5001u, 100}});
    auto ackData = fromServer(p, 0, tcpFlag::ack);
    ackData.ack = 1101;
    p.client.onSegment(ackData, p.now);
    EXPECT_EQ(p.client.state(), tcpState::finWait1);
    ackData.ack = 1102;
    p.client.onSegment(ackData, p.now);
    EXPECT_EQ(p.client.state(), tcpState::finWait2);
}

TEST(tcpScript, closeWithUnreadDataSendsResetNotFin) {
    corePair p;
    p.handshake();
    std::vector<std::uint8_t> data(10, 2);
    auto seg = fromServer(p, 0, tcpFlag::ack | tcpFlag::psh);
    seg.payload = data;
    p.client.onSegment(seg, p.now);
    expectExactly(p.client, p.now, {{tcpFlag::ack, 1001u, 5011u}});
    p.client.close(p.now);
    expectExactly(p.client, p.now, {{tcpFlag::rst | tcpFlag::ack, 1001u, 5011u}});
    EXPECT_EQ(p.client.state(), tcpState::closed);
}

TEST(tcpScript, smallWritesWaitForTheAckOnlyWithNagle) {
    for (bool noDelay : {true, false}) {
        SCOPED_TRACE(noDelay);
        connectionConfig config;
        config.noDelay = noDelay;
        corePair p(1000, 5000, config);
        p.handshake();
        std::vector<std::uint8_t> data(100, 4);
        p.client.write(data);
        auto first = expectExactly(p.client, p.now, {{tcpFlag::ack, 1001u, 5001u, 100}});
        p.client.write(data);
        auto second = expectExactly(p.client, p.now, noDelay ? shapes{{tcpFlag::ack, 1101u, 5001u, 100}} : shapes{});
        for (auto* batch : {&first, &second}) {
            for (auto& s : *batch) p.deliver(p.server, s, p.dropNextFromClient);
        }
        p.settle();
        EXPECT_EQ(p.server.readable(), 200u) << "the held piece goes once the first is acknowledged";
    }
}

TEST(tcpScript, closeWithUnsentDataSendsDataThenFin) {
    corePair p;
    p.handshake();
    std::vector<std::uint8_t> data(3000, 3);
    p.client.write(data);
    p.client.close(p.now);
    expectExactly(p.client, p.now,
                  {{tcpFlag::ack, 1001u, 5001u, 1208}, {tcpFlag::ack, 2209u, 5001u, 1208},
                   {tcpFlag::ack | tcpFlag::fin, 3417u, 5001u, 584}});
}

TEST(tcpScript, simultaneousOpenAndSimultaneousClose) {
    corePair p;
    p.client.openActive(p.now);
    p.server.openActive(p.now);
    auto synA = expectExactly(p.client, p.now, {{tcpFlag::syn, 1000u}});
    auto synB = expectExactly(p.server, p.now, {{tcpFlag::syn, 5000u}});
    p.client.onSegment(synB[0].header, p.now);
    p.server.onSegment(synA[0].header, p.now);
    EXPECT_EQ(p.client.state(), tcpState::synReceived);
    EXPECT_EQ(p.server.state(), tcpState::synReceived);
    p.settle();
    EXPECT_EQ(p.client.state(), tcpState::established);
    EXPECT_EQ(p.server.state(), tcpState::established);
    // Both FINs cross: FIN-WAIT-1 -> CLOSING -> TIME-WAIT on both sides.
    p.client.shutdownSend();
    p.server.shutdownSend();
    auto finA = expectExactly(p.client, p.now, {{tcpFlag::ack | tcpFlag::fin, 1001u, 5001u}});
    auto finB = expectExactly(p.server, p.now, {{tcpFlag::ack | tcpFlag::fin, 5001u, 1001u}});
    finA[0].header.payload = {};
    finB[0].header.payload = {};
    p.client.onSegment(finB[0].header, p.now);
    p.server.onSegment(finA[0].header, p.now);
    EXPECT_EQ(p.client.state(), tcpState::closing);
    EXPECT_EQ(p.server.state(), tcpState::closing);
    p.settle();
    EXPECT_EQ(p.client.state(), tcpState::timeWait);
    EXPECT_EQ(p.server.state(), tcpState::timeWait);
    p.advance(tcpDefaults::timeWait - 1ms);
    EXPECT_EQ(p.client.state(), tcpState::timeWait);
    p.advance(1ms);
    EXPECT_EQ(p.client.state(), tcpState::closed);
}

TEST(tcpScript, timeWaitIgnoresResetAndReacksRetransmittedFin) {
    corePair p;
    p.handshake();
    p.reach(tcpState::finWait2);
    p.server.shutdownSend();
    auto fin = expectExactly(p.server, p.now, {{tcpFlag::ack | tcpFlag::fin, 5001u, 1002u}});
    p.client.onSegment(fin[0].header, p.now);
    EXPECT_EQ(p.client.state(), tcpState::timeWait);
    expectExactly(p.client, p.now, {{tcpFlag::ack, 1002u, 5002u}});
    p.now += 30s;
    p.client.onSegment(fin[0].header, p.now);  // the same FIN again: our ACK was lost
    expectExactly(p.client, p.now, {{tcpFlag::ack, 1002u, 5002u}});
    auto rst = fin[0].header;
    rst.flags = tcpFlag::rst;
    rst.seq += 1;
    p.client.onSegment(rst, p.now);
    EXPECT_EQ(p.client.state(), tcpState::timeWait);
    p.advance(tcpDefaults::timeWait - 1ms);  // the timer restarted at the retransmitted FIN
    EXPECT_EQ(p.client.state(), tcpState::timeWait);
}

TEST(tcpScript, timeWaitTakesANewSynThatStartsBeyondTheOldConnection) {
    // The timestamp decides when it can; equal timestamps (or none) leave it to the sequence number.
    struct row {
        const char* name;
        std::optional<std::int32_t> tsStep;  // against the last timestamp seen; empty: no timestamp
        std::int32_t isnStep;                // against the old RCV.NXT
        bool accepted;
    };
    const row rows[] = {
        {"newer timestamp, lower ISN", 1, -100, true},
        {"same timestamp, higher ISN", 0, 100, true},
        {"same timestamp, lower ISN", 0, -100, false},
        {"older timestamp, higher ISN", -1, 100, false},
        {"no timestamp, higher ISN", std::nullopt, 100, true},
        {"no timestamp, lower ISN", std::nullopt, -100, false},
    };
    corePair p;
    p.handshake();
    p.reach(tcpState::timeWait);
    auto lastTs = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(p.now.time_since_epoch()).count() + 9);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto syn = fromServer(p, 0, tcpFlag::syn);
        syn.seq = p.client.receiveNext() + static_cast<std::uint32_t>(r.isnStep);
        if (r.tsStep) syn.options.timestamp = std::pair{lastTs + static_cast<std::uint32_t>(*r.tsStep), 0u};
        EXPECT_EQ(p.client.acceptsNewSyn(syn), r.accepted);
    }
}

TEST(tcpScript, retransmittedSynInSynReceivedGetsTheSynAckAgain) {
    corePair p;
    p.client.openActive(p.now);
    auto syn = expectExactly(p.client, p.now, {{tcpFlag::syn, 1000u}});
    p.server.openPassive(syn[0].header, p.now);
    expectExactly(p.server, p.now, {{tcpFlag::syn | tcpFlag::ack, 5000u, 1001u}});  // lost on the way
    p.now += 1s;
    p.client.onTimer(p.now);  // the client's own timer resends its SYN
    auto again = expectExactly(p.client, p.now, {{tcpFlag::syn, 1000u}});
    p.server.onSegment(again[0].header, p.now);
    expectExactly(p.server, p.now, {{tcpFlag::syn | tcpFlag::ack, 5000u, 1001u}});
}

TEST(tcpScript, sequenceNumbersWrapAround) {
    for (std::uint32_t iss : {0xffffffffu - 1000, 0x7fffffffu - 1000, 0xffffffffu}) {
        SCOPED_TRACE(iss);
        corePair p(iss, iss - 7);
        p.handshake();
        std::vector<std::uint8_t> data(50'000);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        std::vector<std::uint8_t> got;
        std::size_t written = 0;
        for (int round = 0; round < 200 && got.size() < data.size(); ++round) {
            written += p.client.write(std::span(data).subspan(written));
            p.settle();
            std::vector<std::uint8_t> buffer(65536);
            std::size_t n = p.server.read(buffer);
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            p.advance(50ms);
        }
        EXPECT_EQ(got, data);
    }
}

TEST(tcpScript, zeroWindowIsProbedAndReopensWhenTheUpdateIsLost) {
    connectionConfig small;
    small.receiveBufferInitial = 8192;
    small.receiveBufferMax = 8192;
    corePair p(1000, 5000, small);
    p.handshake();
    std::vector<std::uint8_t> data(40'000, 9);
    std::size_t written = p.client.write(data);
    p.settle();
    // Full segments first; the 944-byte tail of the window waits for the persist timer (no silly segments).
    EXPECT_EQ(p.server.readable(), 6u * 1208);
    p.advance(2s);  // then the window is closed; the sender probes but must not give up
    EXPECT_EQ(p.server.readable(), 8192u);
    EXPECT_EQ(p.client.state(), tcpState::established);
    // The reader drains everything, and the window update it triggers is lost.
    std::vector<std::uint8_t> buffer(65536);
    p.dropNextFromServer = true;
    EXPECT_EQ(p.server.read(buffer), 8192u);
    p.settle();
    std::size_t total = 8192;
    for (int i = 0; i < 100 && total < written; ++i) {
        p.advance(200ms);
        total += p.server.read(buffer);
        written += p.client.write(std::span(data).subspan(std::min(written, data.size())));
    }
    EXPECT_GT(total, 16384u) << "the transfer did not resume after the lost window update";
}

TEST(tcpScript, exactResetEndsEveryStateButTimeWait) {
    struct row {
        tcpState state;
        bool survives;
    };
    const row rows[] = {{tcpState::established, false}, {tcpState::finWait1, false}, {tcpState::finWait2, false},
                        {tcpState::closeWait, false},   {tcpState::lastAck, false},  {tcpState::closing, false},
                        {tcpState::timeWait, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(stateName(r.state));
        corePair p;
        p.handshake();
        p.reach(r.state);
        tcpSegment rst;
        rst.sourcePort = serverEnd.second;
        rst.destinationPort = clientEnd.second;
        rst.seq = p.client.receiveNext();
        rst.flags = tcpFlag::rst;
        p.client.onSegment(rst, p.now);
        EXPECT_EQ(p.client.state(), r.survives ? r.state : tcpState::closed);
    }
    // SYN-RECEIVED: the passive side forgets the attempt.
    corePair p;
    p.client.openActive(p.now);
    auto syn = expectExactly(p.client, p.now, {{tcpFlag::syn, 1000u}});
    p.server.openPassive(syn[0].header, p.now);
    expectExactly(p.server, p.now, {{tcpFlag::syn | tcpFlag::ack, 5000u, 1001u}});
    tcpSegment rst;
    rst.sourcePort = clientEnd.second;
    rst.destinationPort = serverEnd.second;
    rst.seq = p.server.receiveNext();
    rst.flags = tcpFlag::rst;
    p.server.onSegment(rst, p.now);
    EXPECT_EQ(p.server.state(), tcpState::closed);
}

TEST(tcpScript, unacceptableAckInSynSentIsAnsweredWithReset) {
    corePair p;
    p.client.openActive(p.now);
    expectExactly(p.client, p.now, {{tcpFlag::syn, 1000u}});
    tcpSegment bad = fromServer(p, 0, tcpFlag::syn | tcpFlag::ack);
    bad.ack = 77;
    p.client.onSegment(bad, p.now);
    expectExactly(p.client, p.now, {{tcpFlag::rst, 77u}});
    EXPECT_EQ(p.client.state(), tcpState::synSent);
    // A RST that acknowledges our SYN refuses the connection.
    tcpSegment rst = fromServer(p, 0, tcpFlag::rst | tcpFlag::ack);
    rst.ack = 1001;
    p.client.onSegment(rst, p.now);
    EXPECT_EQ(p.client.state(), tcpState::closed);
    EXPECT_EQ(p.client.error(), std::errc::connection_refused);
}


TEST(tcpScript, unpushedDataWaitsForMoreBeforeTheReaderIsWoken) {
    // A reader takes data at once when it is pushed, covers the request, or fills a gathering's worth
    // (a quarter of the 128 KiB buffer here); otherwise only after the gathering's time limit.
    struct row {
        const char* name;
        std::size_t bytes;
        bool push;
        std::size_t wanted;
        bool dueAtOnce;
    };
    const std::size_t big = 128 * 1024;
    for (auto r : {row{"small, not pushed", 1000, false, big, false}, row{"small, pushed", 1000, true, big, true},
                   row{"covers the request", 1000, false, 500, true},
                   row{"a quarter of the buffer", 32 * 1024, false, big, true}}) {
        SCOPED_TRACE(r.name);
        corePair p;
        p.handshake();
        std::vector<std::uint8_t> data(r.bytes, 7);
        auto seg = fromServer(p, 0, r.push ? tcpFlag::ack | tcpFlag::psh : tcpFlag::ack);
        seg.payload = data;
        p.client.onSegment(seg, p.now);
        expectExactly(p.client, p.now, {{tcpFlag::ack, 1001u, 5001u + static_cast<std::uint32_t>(r.bytes)}});
        ASSERT_EQ(p.client.readable(), r.bytes);
        EXPECT_EQ(p.client.readDue(r.wanted, p.now), r.dueAtOnce);
        if (r.dueAtOnce) continue;
        // Nobody waits yet: no wake-up for the gathering (it would shift when ACKs go out).
        auto idle = p.client.nextWakeup();
        EXPECT_TRUE(!idle || *idle > p.now + tcpDefaults::readGatherLimit);
        // A waiting reader has the connection woken when the wait ends, and from then on the data is due.
        EXPECT_TRUE(p.client.waitForGathering());
        EXPECT_FALSE(p.client.waitForGathering()) << "one wake-up per wait";
        auto wake = p.client.nextWakeup();
        ASSERT_TRUE(wake.has_value());
        EXPECT_LE(*wake, p.now + tcpDefaults::readGatherLimit);
        p.now = *wake;
        p.client.onTimer(p.now);
        EXPECT_TRUE(p.client.readDue(r.wanted, p.now));
        EXPECT_NE(p.client.nextWakeup(), std::optional{p.now}) << "an ended wait must not wake again at once";
    }
}

}  // namespace
}  // namespace netstack::script
