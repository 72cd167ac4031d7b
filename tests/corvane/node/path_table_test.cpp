// Path decisions at the edges of their time limits: disco acceptance, the maintenance tick, the
// call-me-maybe answer rule. Every limit is strict, and a stamp never set is infinitely old.
#include <gtest/gtest.h>

#include <vector>

#include "corvane/node/limits.h"
#include "corvane/node/path_table.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

key keyOf(std::uint8_t b) {
    key k;
    k.bytes.fill(b);
    return k;
}

udpEndpoint ep(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

// A day past the zero time point. Tests can subtract up to 100 seconds from a later moment, and a
// stamp left at its default stays far in the past.
const base::timePoint t0 = base::timePoint{} + 24h;
// Bob and carol are added by table() below. Alice is not, and serves as the unknown peer
// throughout.
const key alice = keyOf(0xa1), bob = keyOf(0xb0), carol = keyOf(0xc0);
// The second key plays two parts: it is carol's pair key, and it is the wrong key when bob's
// messages are made with it.
const key pskAB = keyOf(0x55), other = keyOf(0x66);

txid idOf(std::uint8_t b) {
    txid id;
    id.fill(b);
    return id;
}

// A distinct transaction id per number, for tests that need hundreds.
txid idNumber(std::size_t n) {
    txid id{};
    // Writes the number into the leading bytes, lowest byte first: 300 becomes 0x2c, 0x01 and then
    // zeros. The fixed last byte is set afterwards.
    for (std::size_t i = 0; i < sizeof n; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
    id[11] = 0x5a;
    return id;
}

// The sources share one address and differ only in port, from 1000 upwards, so the limits tested
// with them count endpoints and not hosts.
udpEndpoint source(std::size_t n) { return {asio::ip::make_address("203.0.113.7"), static_cast<std::uint16_t>(1000 + n)}; }

// A table that knows bob (pair key pskAB) and carol.
pathTable table() {
    pathTable t;
    t.addPeer(bob, pskAB);
    t.addPeer(carol, other);
    return t;
}

TEST(pathTableTest, AddPeerKeepsTheFirstPairKey) {
    auto t = table();
    t.addPeer(bob, other);
    EXPECT_EQ(t.peers.at(bob).psk, pskAB);
    EXPECT_EQ(t.peers.size(), 2u);
}

TEST(pathTableTest, RecordPingOnlyForKnownPeers) {
    auto t = table();
    // An unknown peer has no pair key to sign with, so the result is empty and no entry is left
    // waiting for a pong.
    EXPECT_FALSE(t.recordPing(alice, idOf(1), t0));
    EXPECT_TRUE(t.pending.empty());
    auto psk = t.recordPing(bob, idOf(1), t0);
    ASSERT_TRUE(psk);
    // The returned pair key is what the caller needs to build the ping. The same call stores the
    // transaction id and stamps lastPing, which the keep-alive rule reads.
    EXPECT_EQ(*psk, pskAB);
    EXPECT_EQ(t.pending.at(idOf(1)).peer, bob);
    EXPECT_EQ(t.peers.at(bob).lastPing, t0);
}

TEST(pathTableTest, DiscoAcceptance) {
    using what = probeOutcome::what;
    const auto from = ep("192.0.2.1", 5), there = ep("192.0.2.9", 9);
    // One message, the state bob is in when it arrives, the outcome expected, and whether the
    // sender's address may enter the address table.
    struct row {
        const char* name;
        discoMessage message;
        bool bobHasDirect;
        what expected;
        bool recordsSource;
    };
    auto fromBob = [](discoKind kind, const txid& id, const key& psk = pskAB) { return makeDisco(kind, psk, bob, id); };
    discoMessage forged = fromBob(discoKind::ping, idOf(1));
    // Flipping a single bit of the MAC is enough for the message to be dropped.
    forged.mac[0] ^= 1;
    std::vector<row> rows{
        {"ping without a direct path", fromBob(discoKind::ping, idOf(1)), false, what::ping, true},
        {"ping with a direct path", fromBob(discoKind::ping, idOf(1)), true, what::ping, true},
        {"ping under another pair key", fromBob(discoKind::ping, idOf(1), other), false, what::dropped, false},
        {"ping with a damaged MAC", forged, false, what::dropped, false},
        {"ping from a stranger", makeDisco(discoKind::ping, pskAB, alice, idOf(1)), false, what::dropped, false},
        {"pong for our ping", fromBob(discoKind::pong, idOf(7)), false, what::pathSet, true},
        {"pong for our ping, path already set", fromBob(discoKind::pong, idOf(7)), true, what::pong, true},
        {"pong nobody waits for", fromBob(discoKind::pong, idOf(8)), false, what::dropped, false},
        {"pong for a ping to another peer", fromBob(discoKind::pong, idOf(9)), false, what::dropped, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto t = table();
        ASSERT_TRUE(t.recordPing(bob, idOf(7), t0));
        // Two pings are outstanding, id 7 to bob and id 9 to carol. Bob answering with id 9 uses a
        // real transaction that is not his, so it is dropped, and id 8 was never sent at all.
        ASSERT_TRUE(t.recordPing(carol, idOf(9), t0));
        if (r.bobHasDirect) {
            // This address differs from the one the message comes from, so a path that was wrongly
            // replaced can be told from one that was kept.
            t.peers.at(bob).direct = there;
            t.peers.at(bob).lastPong = t0;
        }
        auto outcome = t.acceptProbe(r.message, from, t0 + 37ms);
        EXPECT_EQ(outcome.result, r.expected);
        EXPECT_EQ(t.addrToPeer.contains(from), r.recordsSource);
        auto& b = t.peers.at(bob);
        switch (r.expected) {
            case what::ping:
                EXPECT_EQ(outcome.psk, pskAB);
                EXPECT_EQ(outcome.hadDirect, r.bobHasDirect);
                break;
            case what::pathSet:
                EXPECT_EQ(b.direct, from);
                EXPECT_EQ(outcome.rtt, 37ms);
                EXPECT_EQ(b.lastPong, t0 + 37ms);
                break;
            case what::pong:
                // A valid pong from a second address renews lastPong but leaves the existing path
                // where it was.
                EXPECT_EQ(b.direct, there);
                EXPECT_EQ(b.lastPong, t0 + 37ms);
                break;
            case what::dropped:
                EXPECT_EQ(b.direct.has_value(), r.bobHasDirect);
                break;
        }
        // A pong takes its transaction's entry away, whether it is accepted or not.
        EXPECT_FALSE(t.pending.contains(r.message.id));
    }
}

TEST(pathTableTest, TheSamePongTwice) {
    auto t = table();
    ASSERT_TRUE(t.recordPing(bob, idOf(7), t0));
    auto pong = makeDisco(discoKind::pong, pskAB, bob, idOf(7));
    EXPECT_EQ(t.acceptProbe(pong, ep("192.0.2.1", 5), t0).result, probeOutcome::what::pathSet);
    // The first pong used up the pending entry, so the copy matches nothing although its MAC is
    // still correct.
    EXPECT_EQ(t.acceptProbe(pong, ep("192.0.2.2", 6), t0).result, probeOutcome::what::dropped);
    EXPECT_EQ(t.directOf(bob), ep("192.0.2.1", 5));
    EXPECT_FALSE(t.peerAt(ep("192.0.2.2", 6)));  // a copy answers nothing, so it vouches for nothing
}

TEST(pathTableTest, OutstandingPingsPerPeerAreCappedOldestFirst) {
    auto t = table();
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(t.recordPing(carol, idNumber(10000 + i), t0));
    const std::size_t extra = 10;
    // Ten more pings than the limit are recorded, each 1ms after the last. Ids 0 to 9 are pushed
    // out, and id 10 is the oldest one left.
    for (std::size_t i = 0; i < maxPendingPerPeer + extra; ++i)
        ASSERT_TRUE(t.recordPing(bob, idNumber(i), t0 + std::chrono::milliseconds(i)));
    EXPECT_EQ(t.pendingOf(bob), maxPendingPerPeer);
    EXPECT_EQ(t.pendingOf(carol), 3u);  // one peer's pings never push out another's
    EXPECT_FALSE(t.pending.contains(idNumber(extra - 1)));
    EXPECT_TRUE(t.pending.contains(idNumber(extra)));
    EXPECT_TRUE(t.pending.contains(idNumber(maxPendingPerPeer + extra - 1)));
}

TEST(pathTableTest, AReplayedPingIsDroppedWithinItsLife) {
    using what = probeOutcome::what;
    auto t = table();
    auto ping = makeDisco(discoKind::ping, pskAB, bob, idOf(1));
    EXPECT_EQ(t.acceptProbe(ping, source(1), t0).result, what::ping);
    EXPECT_EQ(t.acceptProbe(ping, source(1), t0 + 1s).result, what::dropped);
    // The id is what is remembered, not the source, so the same ping sent from 48 other ports
    // gains nothing and adds no address.
    for (std::size_t i = 2; i < 50; ++i) EXPECT_EQ(t.acceptProbe(ping, source(i), t0 + 2s).result, what::dropped);
    EXPECT_EQ(t.addrsOf(bob), 1u);
    (void)t.tick(t0 + 10s, nullptr);
    EXPECT_EQ(t.acceptProbe(ping, source(1), t0 + 10s).result, what::dropped);  // strict limit
    (void)t.tick(t0 + 10s + 1ns, nullptr);
    // One nanosecond past ten seconds the tick forgets the id. At exactly ten seconds the check
    // above still found it remembered.
    EXPECT_TRUE(t.peers.at(bob).pingsSeen.empty());
}

TEST(pathTableTest, APeerGetsAnAnswerToABoundedNumberOfPingsInTheirLife) {
    using what = probeOutcome::what;
    auto t = table();
    std::size_t answered = 0;
    // Every ping here is valid and has its own id, so only the limit on remembered ids can stop
    // the last 40. They go unanswered, and no older id is dropped to make room for them.
    for (std::size_t i = 0; i < maxPingsSeenPerPeer + 40; ++i)
        answered += t.acceptProbe(makeDisco(discoKind::ping, pskAB, bob, idNumber(i)), source(1), t0).result == what::ping;
    EXPECT_EQ(answered, maxPingsSeenPerPeer);
    // The limit is counted per peer: bob having used up his does not keep carol from an answer.
    EXPECT_EQ(t.acceptProbe(makeDisco(discoKind::ping, other, carol, idOf(1)), source(2), t0).result, what::ping);
    (void)t.tick(t0 + 11s, nullptr);
    // After 11 seconds the tick has cleared the old ids, and bob is answered again.
    EXPECT_EQ(t.acceptProbe(makeDisco(discoKind::ping, pskAB, bob, idOf(1)), source(1), t0 + 11s).result, what::ping);
}

TEST(pathTableTest, SourcesClaimedByPingsAreBoundedAndForgottenUnlessAPongConfirmsThem) {
    using what = probeOutcome::what;
    auto t = table();
    std::size_t answered = 0;
    for (std::size_t i = 0; i < 40; ++i)
        answered += t.acceptProbe(makeDisco(discoKind::ping, pskAB, bob, idNumber(i)), source(i), t0).result == what::ping;
    EXPECT_EQ(answered, maxUnconfirmedAddrsPerPeer);
    EXPECT_EQ(t.addrsOf(bob), maxUnconfirmedAddrsPerPeer);
    // The last source came when bob's share was full. The earliest claims stay and later ones are
    // refused.
    EXPECT_FALSE(t.peerAt(source(39)));
    // Another peer's claims are its own.
    EXPECT_EQ(t.acceptProbe(makeDisco(discoKind::ping, other, carol, idOf(1)), source(100), t0).result, what::ping);
    // A ping does not take an endpoint that another peer holds.
    EXPECT_EQ(t.acceptProbe(makeDisco(discoKind::ping, other, carol, idOf(2)), source(3), t0).result, what::dropped);
    EXPECT_EQ(t.peerAt(source(3)), bob);

    // The pong needs an outstanding ping to match. Once accepted, it turns source 3 from a claim
    // into a confirmed address, which is why that one survives the expiry below.
    ASSERT_TRUE(t.recordPing(bob, idOf(7), t0 + 1s));
    EXPECT_EQ(t.acceptProbe(makeDisco(discoKind::pong, pskAB, bob, idOf(7)), source(3), t0 + 2s).result, what::pathSet);
    (void)t.tick(t0 + 10s, nullptr);
    EXPECT_EQ(t.addrsOf(bob), maxUnconfirmedAddrsPerPeer);  // strict limit
    (void)t.tick(t0 + 10s + 1ns, nullptr);
    EXPECT_EQ(t.addrsOf(bob), 1u);
    EXPECT_EQ(t.peerAt(source(3)), bob);  // confirmed by the pong, and the direct path
    EXPECT_FALSE(t.peerAt(source(100)));
}

TEST(pathTableTest, SourcesConfirmedByPongsAreBoundedAndNeverTakeAnotherPeersPath) {
    using what = probeOutcome::what;
    auto t = table();
    const auto carolsPath = ep("192.0.2.50", 50);
    ASSERT_TRUE(t.recordPing(carol, idOf(1), t0));
    ASSERT_EQ(t.acceptProbe(makeDisco(discoKind::pong, other, carol, idOf(1)), carolsPath, t0).result, what::pathSet);
    // Forty pongs from forty ports, a second apart. The first sets the path, and the others only
    // add confirmed addresses until the limit forces the oldest out.
    for (std::size_t i = 0; i < 40; ++i) {
        ASSERT_TRUE(t.recordPing(bob, idNumber(i), t0 + std::chrono::seconds(i)));
        (void)t.acceptProbe(makeDisco(discoKind::pong, pskAB, bob, idNumber(i)), source(i), t0 + std::chrono::seconds(i));
    }
    EXPECT_EQ(t.addrsOf(bob), maxAddrsPerPeer);
    EXPECT_EQ(t.directOf(bob), source(0));
    EXPECT_EQ(t.peerAt(source(0)), bob);   // the direct path stays
    EXPECT_FALSE(t.peerAt(source(1)));     // the oldest other one made room
    EXPECT_EQ(t.peerAt(source(39)), bob);

    ASSERT_TRUE(t.recordPing(bob, idOf(9), t0 + 50s));
    // The pong is genuine and answers a real ping, but it comes from the address of carol's direct
    // path. Accepting it would attribute her datagrams to bob.
    EXPECT_EQ(t.acceptProbe(makeDisco(discoKind::pong, pskAB, bob, idOf(9)), carolsPath, t0 + 50s).result, what::dropped);
    EXPECT_EQ(t.peerAt(carolsPath), carol);
}

TEST(pathTableTest, FirstTickCallsEveryPeerWithoutAPath) {
    auto t = table();
    int lost = 0;
    auto plan = t.tick(t0, [&](const key&) { ++lost; });
    EXPECT_EQ(lost, 0);
    EXPECT_TRUE(plan.pings.empty());
    // Neither peer has ever been called, and a stamp never set counts as infinitely old, so both
    // are due at once.
    EXPECT_EQ(plan.callMes, (std::vector<key>{bob, carol}));
}

TEST(pathTableTest, CallMeRepeatsAfterMoreThanFiveSeconds) {
    for (auto [age, due] : {std::pair<base::duration, bool>{5s, false}, {5s + 1ns, true}}) {
        auto t = table();
        ASSERT_TRUE(t.noteCallMe(bob, t0));
        ASSERT_TRUE(t.noteCallMe(carol, t0));
        auto plan = t.tick(t0 + age, nullptr);
        EXPECT_EQ(plan.callMes.size(), due ? 2u : 0u) << age.count();
    }
}

TEST(pathTableTest, DirectPathsAreKeptAliveAndDroppedAfterFifteenSilentSeconds) {
    const auto path = ep("192.0.2.1", 5);
    // Ages before the moment of the tick, not points in time. An age equal to its limit has not
    // passed it.
    struct row {
        base::duration sincePong, sincePing, sinceCallMe;
        bool lost, ping, callMe;
    };
    for (auto r : std::vector<row>{
             {4s, 4s, 100s, false, false, false},      // recent ping: nothing to do
             {5s, 5s, 100s, false, false, false},      // exactly at the keep-alive limit
             {5s, 5s + 1ns, 100s, false, true, false}, // past it
             {15s, 6s, 100s, false, true, false},      // exactly at the silence limit: still direct
             {15500ms, 6s, 100s, true, false, true},   // past it: back to the relay, call again
             {15500ms, 6s, 5s, true, false, false},    // ... unless a call-me-maybe went out lately
         }) {
        SCOPED_TRACE(testing::Message() << "pong " << r.sincePong.count() << " ping " << r.sincePing.count());
        auto t = table();
        auto now = t0 + 100s;
        auto& b = t.peers.at(bob);
        b.direct = path;
        b.lastPong = now - r.sincePong;
        b.lastPing = now - r.sincePing;
        b.lastCallMe = now - r.sinceCallMe;
        // Carol has no path and would otherwise be due for a call, which would upset the counts
        // meant for bob.
        t.peers.at(carol).lastCallMe = now;
        // The path was set by hand and not by a pong, so its address entry has to be added by hand
        // too. The tick must remove both together.
        t.addrToPeer[path] = bob;
        std::vector<key> lost;
        auto plan = t.tick(now, [&](const key& k) {
            EXPECT_FALSE(t.peers.at(k).direct);  // told after the path is gone
            lost.push_back(k);
        });
        EXPECT_EQ(lost.size(), r.lost ? 1u : 0u);
        EXPECT_EQ(t.directOf(bob).has_value(), !r.lost);
        EXPECT_EQ(t.peerAt(path).has_value(), !r.lost);
        // In the last two rows the ping is overdue as well, but a path that has just been lost
        // gets no keep-alive.
        EXPECT_EQ(plan.pings.size(), r.ping ? 1u : 0u);
        if (r.ping) {
            EXPECT_EQ(plan.pings[0], std::pair(bob, path));
        }
        EXPECT_EQ(plan.callMes.size(), r.callMe ? 1u : 0u);
    }
}

TEST(pathTableTest, OutstandingPingsExpireAfterTenSeconds) {
    auto t = table();
    ASSERT_TRUE(t.recordPing(bob, idOf(1), t0));
    // The two pings are 500ms apart. At 10s the first is exactly at the limit and stays. At 10.5s
    // it is past it and goes, while the second has just reached ten seconds and remains.
    ASSERT_TRUE(t.recordPing(bob, idOf(2), t0 + 500ms));
    (void)t.tick(t0 + 10s, nullptr);
    EXPECT_EQ(t.pending.size(), 2u);
    (void)t.tick(t0 + 10500ms, nullptr);
    EXPECT_EQ(t.pending.size(), 1u);
    auto late = makeDisco(discoKind::pong, pskAB, bob, idOf(1));
    // With its entry expired, a correct pong can no longer set a path.
    EXPECT_EQ(t.acceptProbe(late, ep("192.0.2.1", 5), t0 + 10500ms).result, probeOutcome::what::dropped);
    EXPECT_FALSE(t.directOf(bob));
}

TEST(pathTableTest, NoPeersOnlyExpiresPings) {
    pathTable t;
    // Placed directly in the map, since recordPing would refuse a peer the table does not know.
    // Expiry must work without any peers to go through.
    t.pending[idOf(1)] = {bob, t0};
    auto plan = t.tick(t0 + 11s, nullptr);
    EXPECT_TRUE(plan.pings.empty());
    EXPECT_TRUE(plan.callMes.empty());
    EXPECT_TRUE(t.pending.empty());
}

TEST(pathTableTest, CallMeIsAnsweredOnlyMoreThanASecondAfterOurs) {
    auto t = table();
    // An unknown peer gives an empty result, which is not the same as the false checked further
    // down for a known peer whose turn has not come.
    EXPECT_FALSE(t.callMeAnswerDue(alice, t0));
    EXPECT_EQ(t.callMeAnswerDue(bob, t0), true);  // never sent one
    auto stun = t.noteCallMe(bob, t0);
    ASSERT_TRUE(stun);
    // The outer result says that the peer is known. The value inside is false here, where no STUN
    // address has been stored.
    EXPECT_FALSE(*stun);
    EXPECT_EQ(t.callMeAnswerDue(bob, t0 + 1s), false);
    EXPECT_EQ(t.callMeAnswerDue(bob, t0 + 1s + 1ns), true);
    EXPECT_FALSE(t.noteCallMe(alice, t0));
}

TEST(pathTableTest, PunchingStopsOnceAPathExists) {
    auto t = table();
    // An unknown peer ends the punching just as a path does.
    EXPECT_FALSE(t.punchGoesOn(alice));
    EXPECT_TRUE(t.punchGoesOn(bob));
    t.peers.at(bob).direct = ep("192.0.2.1", 5);
    EXPECT_FALSE(t.punchGoesOn(bob));
}

TEST(pathTableTest, StunAddressChangesAreReported) {
    pathTable t;
    EXPECT_TRUE(t.storeStunAddr(ep("198.51.100.4", 600)));
    EXPECT_FALSE(t.storeStunAddr(ep("198.51.100.4", 600)));
    // Only the port differs, and that already counts as a change.
    EXPECT_TRUE(t.storeStunAddr(ep("198.51.100.4", 601)));
    EXPECT_EQ(t.stunAddr, ep("198.51.100.4", 601));
}

}  // namespace
}  // namespace corvane
