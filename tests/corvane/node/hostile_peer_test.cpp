// What a hostile peer (one that holds the pair key, or speaks from anywhere) can make a node do or
// hold: call-me-maybe candidates, punch rounds, replayed pings, pong tasks, discovery replies,
// relayed data under a stranger's key, and the relay frame writer's queue and stall limit.
#include <string>

#include "corvane/node/call_me.h"
#include "corvane/node/limits.h"
#include "corvane/node/node_fixture.h"
#include "corvane/net/endpoint.h"
#include "corvane/net/discovery_wire.h"
#include "wg/device.h"

namespace corvane::nodetest {
namespace {

udpEndpoint ep(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

TEST(punchTargetsTest, CandidatesAreFilteredDeduplicatedAndCapped) {
    std::string many;
    for (int i = 0; i < 40; ++i) many += "10.0.0." + std::to_string(i + 1) + ":7,";
    std::vector<udpEndpoint> firstSixteen;
    for (int i = 0; i < 16; ++i) firstSixteen.push_back(ep(("10.0.0." + std::to_string(i + 1)).c_str(), 7));
    std::string repeated;
    for (int i = 0; i < 5000; ++i) repeated += "192.0.2.1:5,";
    struct row {
        const char* name;
        std::string payload;
        std::vector<udpEndpoint> expected;
    };
    std::vector<row> rows{
        {"one endpoint many times", repeated + "192.0.2.2:6", {ep("192.0.2.1", 5), ep("192.0.2.2", 6)}},
        {"never a peer's", "0.0.0.0:5,[::]:5,224.0.0.1:5,[ff02::1]:5,255.255.255.255:5,192.0.2.1:0,192.0.2.3:3",
         {ep("192.0.2.3", 3)}},
        {"mapped and plain forms are one endpoint", "[::ffff:192.0.2.1]:5,192.0.2.1:5", {ep("192.0.2.1", 5)}},
        {"more than a node has", many, firstSixteen},
        {"nothing usable", "example:7,,garbage", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(punchTargets(textBytes(r.payload)), r.expected);
    }
}

TEST_F(nodeTest, ACallMeMaybeOfManyCopiesIsPunchedOnceAndOnlyTheNewestRoundRuns) {
    auto& n = makeNode(false, [](std::uint16_t port) {
        return std::vector<udpEndpoint>{{asio::ip::make_address("192.168.1.20"), port}};  // so that it answers
    });
    wirePeer peer(io, randomKey());
    wirePeer moved(io, peer.psk);
    moved.pub = peer.pub;
    ASSERT_TRUE(n.addPeer(peer.pub, peer.psk));
    n.start();
    const int baseTasks = n.tasks();
    std::string copies;
    for (int i = 0; i < 3000; ++i) copies += endpointText(peer.where()) + ",";
    relay.deliver(frameCallMe, peer.pub, textBytes(copies));
    (void)nextFrame();  // the answer
    ASSERT_TRUE(runUntil([&] { return peer.in.size() == 1; }));
    EXPECT_EQ(n.table().pendingOf(peer.pub), 1u);
    EXPECT_EQ(n.punchRounds(), 1u);

    // A newer call-me-maybe replaces the round: the old candidates get no further ping.
    relay.deliver(frameCallMe, peer.pub, textBytes(endpointText(moved.where())));
    ASSERT_TRUE(runUntil([&] { return moved.in.size() == 1; }));
    EXPECT_EQ(n.punchRounds(), 1u);
    for (auto step : {200ms, 300ms, 500ms, 1000ms, 2000ms}) advance(step);
    advance(5s);
    EXPECT_TRUE(runUntil([&] { return moved.in.size() == punchSchedule.size(); }));
    runFor(io, 20ms);
    EXPECT_EQ(peer.in.size(), 1u);
    EXPECT_EQ(moved.in.size(), punchSchedule.size());
    EXPECT_TRUE(runUntil([&] { return n.punchRounds() == 0 && n.tasks() == baseTasks; }));
}

TEST_F(nodeTest, APingReplayedFromManySourcesIsAnsweredOnce) {
    auto& n = makeNode();
    wirePeer peer(io, randomKey());
    ASSERT_TRUE(n.addPeer(peer.pub, peer.psk));
    n.start();
    auto ping = makeDisco(discoKind::ping, peer.psk, peer.pub, txid{7}).emit();
    peer.send(ping, nodeUdp());
    EXPECT_EQ(discoMessage::parse(nextDatagram(peer.in).data)->kind, discoKind::pong);
    std::vector<std::unique_ptr<wirePeer>> replayers;
    for (int i = 0; i < 40; ++i) {
        replayers.push_back(std::make_unique<wirePeer>(io, peer.psk));
        replayers.back()->send(ping, nodeUdp());
    }
    // A fresh ping from the peer, sent last, is answered: everything before it was handled.
    peer.in.clear();
    peer.sendDisco(discoKind::ping, txid{8}, nodeUdp());
    ASSERT_TRUE(runUntil([&] {
        for (auto& d : peer.in)
            if (discoMessage::parse(d.data)->id == txid{8}) return true;
        return false;
    }));
    runFor(io, 20ms);
    for (auto& r : replayers) EXPECT_TRUE(r->in.empty());
    EXPECT_EQ(n.table().addrsOf(peer.pub), 1u);
}

TEST_F(nodeTest, PongTasksPerPeerAreBounded) {
    auto& n = makeNode();
    wirePeer peer(io, randomKey());
    ASSERT_TRUE(n.addPeer(peer.pub, peer.psk));
    n.start();
    // Handed over in one go, as one batch from the socket would be: no task runs in between.
    const int flood = 3 * maxPongTasksPerPeer;
    for (int i = 0; i < flood; ++i) {
        txid id{};
        id[0] = static_cast<std::uint8_t>(i + 1);
        n.dispatchDatagram(makeDisco(discoKind::ping, peer.psk, peer.pub, id).emit(), peer.where());
    }
    auto pongs = [&] {
        int count = 0;
        for (auto& d : peer.in) count += discoMessage::parse(d.data)->kind == discoKind::pong;
        return count;
    };
    ASSERT_TRUE(runUntil([&] { return pongs() == maxPongTasksPerPeer; }));
    runFor(io, 50ms);
    EXPECT_EQ(pongs(), maxPongTasksPerPeer);
    // The bound is on tasks at a time: once they ended, the next ping is answered.
    peer.in.clear();
    peer.sendDisco(discoKind::ping, txid{0xee}, nodeUdp());
    EXPECT_TRUE(runUntil([&] { return pongs() == 1; }));
}

TEST_F(nodeTest, ADiscoveryReplyCountsOnlyWhenItEchoesAnOutstandingRequest) {
    auto& n = makeNode(true);
    n.start();
    advance(1s);
    auto request = nextDatagram(relay.udpIn);
    ASSERT_EQ(n.stunOutstanding(), 1u);
    auto reply = [&](const bytes& req, const udpEndpoint& seen) {
        auto r = stunReply(req, seen);
        relay.udp.send_to(asio::buffer(*r), request.from);
    };
    bytes guessed = request.data;
    guessed[stunMagicSize] ^= 1;
    reply(guessed, ep("198.51.100.66", 66));  // from the relay's address, but not our request
    runFor(io, 20ms);
    EXPECT_FALSE(n.table().stunAddr);

    reply(request.data, ep("198.51.100.4", 600));
    ASSERT_TRUE(runUntil([&] { return n.table().stunAddr.has_value(); }));
    EXPECT_EQ(n.table().stunAddr, ep("198.51.100.4", 600));
    EXPECT_EQ(n.stunOutstanding(), 0u);
    reply(request.data, ep("198.51.100.66", 66));  // the same request answered again: a copy
    runFor(io, 20ms);
    EXPECT_EQ(n.table().stunAddr, ep("198.51.100.4", 600));

    // Requests nobody answers are remembered only so far.
    for (int i = 0; i < 8; ++i) advance(21s);
    EXPECT_EQ(n.stunOutstanding(), maxStunOutstanding);
}

TEST_F(nodeTest, RelayedDataReachesTheEngineOnlyUnderAPeersKey) {
    auto& n = makeNode();
    key peer = randomKey(), stranger = randomKey();
    ASSERT_TRUE(n.addPeer(peer, randomKey()));
    n.dev().close();  // the engine takes nothing, so delivered datagrams stay countable
    n.start();
    ASSERT_TRUE(runUntil([&] { return relay.hello.has_value(); }));
    relay.deliver(frameData, stranger, textBytes("wg"));
    relay.deliver(frameData, peer, textBytes("wg"));
    ASSERT_TRUE(runUntil([&] { return n.transport().queued() >= 1; }));
    runFor(io, 20ms);
    EXPECT_EQ(n.transport().queued(), 1u);
}

TEST_F(nodeTest, AServerForgetsSilentPeersAndMakesRoomForNewOnes) {
    auto& n = makeNode();
    n.forgetSilentPeers(3min, 3);
    key gone = randomKey(), talking = randomKey(), alsoGone = randomKey();
    for (const auto& k : {gone, talking, alsoGone}) ASSERT_TRUE(n.addPeer(k, randomKey()));
    n.start();
    ASSERT_TRUE(runUntil([&] { return relay.hello.has_value(); }));
    for (int i = 0; i < 4; ++i) {
        advance(50s);
        relay.deliver(frameData, talking, textBytes("anything"));
        ASSERT_TRUE(runUntil([&] { return n.table().peers.at(talking).lastHeard == clock.now(); }));
    }
    EXPECT_TRUE(runUntil([&] { return n.table().peers.size() == 1; }));
    EXPECT_TRUE(n.table().peers.contains(talking));
    EXPECT_EQ(n.dev().peerCount(), 1u);

    advance(10s);
    key d = randomKey(), e = randomKey(), f = randomKey();
    for (const auto& k : {d, e, f}) ASSERT_TRUE(n.addPeer(k, randomKey()));
    EXPECT_EQ(n.table().peers.size(), 3u);
    EXPECT_FALSE(n.table().peers.contains(talking));  // the longest silent made room
    EXPECT_EQ(n.dev().peerCount(), 3u);
}

// A relay that takes the hello and then reads nothing until told to.
class stuckRelayTest : public nodeTest {
protected:
    void SetUp() override {
        slow.async_accept(conn, [](asio::error_code) {});
        auto built = build("127.0.0.1:" + std::to_string(slow.local_endpoint().port()), false);
        ASSERT_TRUE(built) << built.error().message();
        n_ = std::move(*built);
        key hello;
        asio::read(conn, asio::buffer(hello.bytes));
    }
    void TearDown() override {
        asio::error_code ignored;
        conn.close(ignored);
    }

    // Sends frames until one write cannot finish; the writer then waits inside the node.
    void fillTheConnection() {
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                for (;;) {
                    if (!co_await n_->sendWG(peer, datagram)) break;
                    ++written;
                }
                writerEnded = true;
            },
            asio::detached);
        runUntilStill(io, written, 100ms);
    }

    asio::ip::tcp::acceptor slow{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket conn{io};
    key peer = randomKey();
    bytes datagram = bytes(60000, 0x42);
    std::size_t written = 0;
    bool writerEnded = false;
};

TEST_F(stuckRelayTest, FramesBeyondTheQueueAreDroppedNotHeld) {
    fillTheConnection();
    ASSERT_FALSE(writerEnded);
    // Writers beyond the queue's bound finish at once; those within it wait their turn.
    const bytes small(100, 1);
    const std::size_t writers = maxRelayQueueFrames + 50;
    std::size_t finished = 0;
    for (std::size_t i = 0; i < writers; ++i)
        asio::co_spawn(io, n_->send(frameCallMe, peer, small), [&](std::exception_ptr, base::status) { ++finished; });
    runFor(io, 50ms);
    EXPECT_EQ(finished, writers - maxRelayQueueFrames);
    n_->close();
    EXPECT_TRUE(runUntil([&] { return writerEnded && finished == writers; }));
}

TEST_F(stuckRelayTest, AWriteThatMovesNothingForItsLimitEndsTheRelayConnection) {
    n_->start();
    fillTheConnection();
    ASSERT_FALSE(writerEnded);
    std::optional<base::status> waiting;
    const bytes small(100, 1);
    asio::co_spawn(io, n_->send(frameCallMe, peer, small), [&](std::exception_ptr, base::status s) { waiting = s; });
    advance(relayWriteStall - 1ms);
    runFor(io, 20ms);
    EXPECT_FALSE(writerEnded);
    EXPECT_TRUE(fatals.empty());
    advance(1ms);
    ASSERT_TRUE(runUntil([&] { return writerEnded && waiting.has_value() && !fatals.empty(); }));
    EXPECT_FALSE(*waiting);  // the writer behind it fails too, rather than waiting for ever
    EXPECT_EQ(fatals, (std::vector<std::string>{"relay connection lost: i/o timeout"}));
}

}  // namespace
}  // namespace corvane::nodetest
