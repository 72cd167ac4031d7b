// A node against a relay stand-in and peers made of UDP sockets: construction and its hello, the
// engine's configuration, the path choice of outbound datagrams, both readers' rules, disco probes
// on the wire, discovery replies and the relay's loss.
#include <cstdlib>

#include "corvane/node/node_fixture.h"
#include "corvane/net/endpoint.h"
#include "corvane/relay/stun.h"
#include "wg/device.h"

namespace corvane::nodetest {
namespace {

// Changes one environment variable for the length of a scope and puts the earlier state back in
// the destructor. Two of these in one scope unwind in reverse order, and a failed ASSERT that
// returns early still restores both.
class envVar {
public:
    envVar(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before the change, because the pointer getenv
        // returns may no longer be valid after setenv or unsetenv.
        if (const char* old = std::getenv(name)) old_ = old;
        // A null value removes the variable, while "" sets it to an empty string. The two are
        // different cases for the code under test.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~envVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name has to outlive the object. String literals do.
    const char* name_;
    // Empty when the variable did not exist before, which tells the destructor to unset it rather
    // than leave it set to "".
    std::optional<std::string> old_;
};

TEST_F(nodeTest, BuildsWithAPlainHello) {
    auto& n = makeNode();
    ASSERT_TRUE(runUntil([&] { return relay.hello.has_value(); }));
    EXPECT_EQ(*relay.hello, n.pub());
    EXPECT_EQ(n.ip(), peerIP(n.pub()));
    EXPECT_NE(n.udpPort(), 0);
    EXPECT_EQ(n.relayUDP(), relay.udpEndpointSeen());
    EXPECT_EQ(n.dev().publicKey(), n.pub().bytes);
    EXPECT_TRUE(n.dev().isUp());
    EXPECT_EQ(n.dev().peerCount(), 0u);
}

// Six near misses, from unset to "11", each have to build a node that sends the plain hello. Only
// then is the exact value "1" tried, and its failure to log in shows that the other branch was
// taken.
TEST_F(nodeTest, OnlyExactlyOneAsksForTheSecureRelay) {
    for (const char* value : {static_cast<const char*>(nullptr), "", "0", "true", "01", "11"}) {
        SCOPED_TRACE(value ? value : "(unset)");
        envVar env("CORVANE_SECURE_RELAY", value);
        // Without the reset, the hello from the previous round would satisfy the wait below at
        // once and the key comparison would use a stale value.
        relay.hello.reset();
        relay.acceptOne();
        auto built = build(relay.address(), false);
        ASSERT_TRUE(built) << built.error().message();
        ASSERT_TRUE(runUntil([&] { return relay.hello.has_value(); }));
        EXPECT_EQ(*relay.hello, (*built)->pub());
        ASSERT_TRUE(shutDown(io, **built));
    }
    // The secure login fails before it touches the network when no session token can be found.
    envVar env("CORVANE_SECURE_RELAY", "1");
    envVar file("CORVANE_SESSION_FILE", "/nonexistent/corvane-session");
    // The rounds above did connect, so the flag is cleared here. If it is true at the end, this
    // build opened a connection.
    relay.accepted = false;
    relay.acceptOne();
    auto built = build(relay.address(), false);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "relay: sign in to the Corvane app first");
    EXPECT_FALSE(relay.accepted);  // no connection, so no hello
}

TEST_F(nodeTest, RelayAndUdpFailuresReadAsTheyShould) {
    // Binding to port 0 lets the system pick a free port. Closing the acceptor straight away
    // leaves an address where nothing listens, so the dial is refused.
    asio::ip::tcp::acceptor closedPort(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto unused = "127.0.0.1:" + std::to_string(closedPort.local_endpoint().port());
    closedPort.close();
    auto refused = build(unused, false);
    ASSERT_FALSE(refused);
    // Only the prefix is pinned, with the dialled address in it. What follows the last colon is
    // the system's own text.
    EXPECT_TRUE(refused.error().message().starts_with("relay: dial tcp " + unused + ": ")) << refused.error().message();

    // This socket keeps its UDP port bound for the rest of the test, and the node is then asked
    // for the same port. The relay accepts this time, so the dial is not what fails.
    asio::ip::udp::socket taken(io, {asio::ip::udp::v4(), 0});
    relay.acceptOne();
    auto busy = build(relay.address(), false, nullptr, taken.local_endpoint().port());
    ASSERT_FALSE(busy);
    EXPECT_FALSE(busy.error().message().starts_with("relay")) << busy.error().message();
    EXPECT_NE(busy.error().message().find("in use"), std::string::npos) << busy.error().message();
}

TEST_F(nodeTest, AddPeerConfiguresTheEngineOnce) {
    auto& n = makeNode();
    key peer = randomKey(), psk = randomKey();
    ASSERT_TRUE(n.addPeer(peer, psk));
    // The second call succeeds but its new pair key is discarded. The checks below find the first
    // key in the table and a single peer in the engine, so a repeated add is harmless to a running
    // session.
    ASSERT_TRUE(n.addPeer(peer, randomKey()));
    EXPECT_EQ(n.table().peers.at(peer).psk, psk);
    EXPECT_EQ(n.dev().peerCount(), 1u);
    auto config = n.dev().get();
    auto ip = asio::ip::make_address_v6(peerIP(peer)).to_string();
    EXPECT_NE(config.find("public_key=" + peer.string() + "\n"), std::string::npos) << config;
    // The engine's endpoint for a peer is the peer's key, not a network address. The address
    // really used is chosen in sendWG, so a path change needs no new engine configuration.
    EXPECT_NE(config.find("endpoint=" + peer.string() + "\n"), std::string::npos) << config;
    EXPECT_NE(config.find("allowed_ip=" + ip + "/128\n"), std::string::npos) << config;
}

// The same batch is sent twice, first with no direct path known and then after one is established.
// Both times the contents must arrive complete and in order, and onPath must speak once for the
// whole batch, not once for each of its 80 datagrams.
TEST_F(nodeTest, ABatchLeavesWholeAndInOrderByEitherPath) {
    auto& n = makeNode();
    wirePeer peer(io, randomKey());
    ASSERT_TRUE(n.addPeer(peer.pub, peer.psk));
    n.start();
    std::vector<std::string> paths;
    n.onPath = [&](std::string_view p) { paths.emplace_back(p); };
    // More datagrams than one system call takes, of sizes up to a full one; few enough that the
    // peer's receive buffer holds them all, since a loopback receiver drops what overflows it.
    std::vector<bytes> batch;
    // The size is 1 + (i * 71) % 1400: datagram 0 has 1 byte, datagram 19 has 1350, datagram 20
    // wraps round to 21, and the largest, datagram 59, has 1390. Each is filled with its own
    // index, so a swap or a merge shows up in the comparison.
    for (std::size_t i = 0; i < 80; ++i) batch.push_back(bytes(1 + i * 71 % 1400, static_cast<std::uint8_t>(i)));
    // The views point into the vectors of batch, which therefore must not be changed or destroyed
    // while either send is running.
    std::vector<std::span<const std::uint8_t>> views(batch.begin(), batch.end());

    ASSERT_TRUE(run(n.sendWG(peer.pub, std::span<const std::span<const std::uint8_t>>(views))));
    for (const auto& d : batch) {
        auto f = nextFrame();
        EXPECT_EQ(f.type, frameData);
        EXPECT_EQ(f.payload, d);
    }
    EXPECT_EQ(paths, std::vector<std::string>{"relay"});

    establishDirect(peer);
    // Establishing the path reports "direct" by itself. Clearing here makes the final check count
    // only what the second batch reported.
    paths.clear();
    ASSERT_TRUE(run(n.sendWG(peer.pub, std::span<const std::span<const std::uint8_t>>(views))));
    for (const auto& d : batch) EXPECT_EQ(nextDatagram(peer.in).data, d);
    EXPECT_EQ(paths, std::vector<std::string>{"direct"});
}

// Follows one peer from relay to direct path. The first send runs with no onPath callback, the
// later ones with it, so both the unset and the set callback are covered.
TEST_F(nodeTest, SendWGGoesByRelayUntilAPongSetsTheDirectPath) {
    auto& n = makeNode();
    std::vector<std::string> paths;
    wirePeer peer(io, randomKey());
    ASSERT_TRUE(n.addPeer(peer.pub, peer.psk));
    n.start();

    bytes datagram{4, 0, 0, 0, 1, 2, 3};
    auto sent = run(n.sendWG(peer.pub, datagram));
    ASSERT_TRUE(sent);  // no callback set: the same, with nothing called
    auto f = nextFrame();
    EXPECT_EQ(f.type, frameData);
    EXPECT_EQ(f.peer, peer.pub);
    EXPECT_EQ(f.payload, datagram);

    n.onPath = [&](std::string_view p) { paths.emplace_back(p); };
    // This key was never added to the node, yet the datagram still goes out by relay: a missing
    // direct path is enough for sendWG to choose it, and it does not refuse an unknown peer.
    key stranger = randomKey();
    ASSERT_TRUE(run(n.sendWG(stranger, datagram)));
    EXPECT_EQ(nextFrame().peer, stranger);
    EXPECT_EQ(paths, (std::vector<std::string>{"relay"}));

    establishDirect(peer);
    // The "relay" entry comes from the send to the stranger and "direct" from the pong that set
    // the path. No datagram had to be sent for the change to be reported.
    EXPECT_EQ(paths, (std::vector<std::string>{"relay", "direct"}));
    paths.clear();
    ASSERT_TRUE(run(n.sendWG(peer.pub, datagram)));
    EXPECT_EQ(nextDatagram(peer.in).data, datagram);
    EXPECT_EQ(paths, (std::vector<std::string>{"direct"}));
    // Nothing went by the relay: the next frame is this one.
    ASSERT_TRUE(run(n.send(9, stranger, {})));
    EXPECT_EQ(nextFrame().type, 9);
}

// Five frames are delivered back to back and the reader has to take them strictly one after
// another. The handler for the second one blocks on the test clock, which makes it visible that
// the frames behind it are not handled early.
TEST_F(nodeTest, RelayFramesByType) {
    auto& n = makeNode();
    key server = randomKey(), other = randomKey();
    std::vector<std::pair<key, bytes>> meows;
    bool meowHandled = false;
    // The handler sleeps on the clock: frames behind it wait until it is done.
    n.onMeow = [&](const key& src, std::span<const std::uint8_t> p) -> asio::awaitable<void> {
        meows.emplace_back(src, bytes(p.begin(), p.end()));
        (void)co_await clock.sleepFor(1s);
        meowHandled = true;
    };
    ASSERT_TRUE(n.addPeer(other, randomKey()));  // relayed data is taken only from peers
    n.dev().close();  // the engine takes nothing, so delivered datagrams stay countable
    n.start();
    ASSERT_TRUE(runUntil([&] { return relay.hello.has_value(); }));
    // An unknown frame type comes first: the reader must skip it and carry on, or the frame behind
    // it would never reach the handler.
    relay.deliver(9, other, textBytes("ignored"));
    relay.deliver(frameMeow, other, textBytes("proof"));
    relay.deliver(frameMeowed, server, {});
    relay.deliver(frameMeowed, other, {});
    relay.deliver(frameData, other, textBytes("wg"));
    ASSERT_TRUE(runUntil([&] { return !meows.empty(); }));
    EXPECT_EQ(meows[0], std::pair(other, textBytes("proof")));
    // These 50ms are real time. The test clock stands still, so the handler cannot wake up and the
    // data frame has to stay unhandled.
    runFor(io, 50ms);
    EXPECT_EQ(n.transport().queued(), 0u);  // still behind the join handler

    // Moving the clock by the second the handler sleeps for releases it. The two acknowledgements
    // and the data frame then go through, and the data frame adds one entry to the queue.
    advance(1s);
    ASSERT_TRUE(runUntil([&] { return n.transport().queued() == 1; }));
    EXPECT_TRUE(meowHandled);
    std::optional<key> first;
    n.meowed.async_receive([&](asio::error_code, key k) { first = k; });
    ASSERT_TRUE(runUntil([&] { return first.has_value(); }));
    EXPECT_EQ(*first, server);  // the second acknowledgement found the queue full
    EXPECT_FALSE(n.meowed.ready());
    // Neither the unknown type nor the acknowledgement that found no room may end the node.
    EXPECT_TRUE(fatals.empty());
}

TEST_F(nodeTest, LosingTheRelayIsFatal) {
    auto& n = makeNode();
    n.start();
    ASSERT_TRUE(runUntil([&] { return relay.hello.has_value(); }));
    // The hello has already been read, so the node sees an orderly end of the stream rather than a
    // failed login. The exact comparison below also requires that the loss be reported once.
    relay.conn.close();
    ASSERT_TRUE(runUntil([&] { return !fatals.empty(); }));
    EXPECT_EQ(fatals, (std::vector<std::string>{"relay connection lost: EOF"}));
}

// Decides for each datagram whether the engine gets it. The sender's address must belong to a
// known peer, and datagrams recognised as discovery replies or probes are kept back even then.
TEST_F(nodeTest, UdpDatagramsByRule) {
    auto& n = makeNode();
    wirePeer peer(io, randomKey());
    wirePeer stranger(io, randomKey());
    n.start();
    // This ties the peer's UDP address to its key. Without that entry the node could not tell
    // whose datagrams these are, which is what the stranger's rows show.
    establishDirect(peer);
    n.dev().close();  // the engine takes nothing, so delivered datagrams stay countable
    auto to = nodeUdp();
    struct row {
        const char* name;
        wirePeer* from;
        bytes datagram;
        bool reachesEngine;
    };
    // The limits lie close together. Six bytes "cvstun" are too short for the seven-byte marker
    // "cvstun!" and reach the engine, as does the request form with "?". The bare marker is
    // consumed. "cvping" padded with zeros to 66 bytes is taken as a probe and dropped, while the
    // five bytes "cvpin" pass as ordinary data.
    std::vector<row> rows{
        {"short discovery marker from a peer", &peer, textBytes("cvstun"), true},
        {"discovery request from a peer", &peer, textBytes("cvstun?12345678"), true},
        {"discovery marker alone", &peer, textBytes("cvstun!"), false},
        {"empty datagram from a peer", &peer, {}, true},
        {"short ping from a peer", &peer, textBytes("cvpin"), true},
        {"a 65-byte ping from a peer", &peer, bytes(65, 'x'), true},
        {"WireGuard from a stranger", &stranger, bytes{1, 0, 0, 0}, false},
        {"short ping from a stranger", &stranger, textBytes("cvpin"), false},
        {"bad ping from a peer", &peer, [] { auto b = textBytes("cvping"); b.resize(66); return b; }(), false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The queue is not drained between rows, so each row measures growth. A delivered datagram
        // adds 2 with the marker behind it, a withheld one adds 1.
        std::size_t before = n.transport().queued();
        r.from->send(r.datagram, to);
        peer.send(bytes{0xee}, to);  // arrives after it: once it is queued, the row's datagram was handled
        ASSERT_TRUE(runUntil([&] { return n.transport().queued() >= before + 1 + (r.reachesEngine ? 1 : 0); }));
        // The wait above stops at "at least" the expected number. The equality catches a datagram
        // that was delivered although the row says it should not be.
        EXPECT_EQ(n.transport().queued(), before + 1 + (r.reachesEngine ? 1 : 0));
    }
    EXPECT_TRUE(stranger.in.empty());
    EXPECT_TRUE(peer.in.empty());  // no probe answered any of them
}

// Walks through the whole exchange that makes a path. A peer's ping is answered and its source
// noted, the node pings back, and only the pong to that second ping sets the direct path.
TEST_F(nodeTest, PingsAreAnsweredAndPongsSetThePath) {
    auto& n = makeNode(true);
    std::vector<std::string> paths;
    n.onPath = [&](std::string_view p) { paths.emplace_back(p); };
    wirePeer peer(io, randomKey());
    ASSERT_TRUE(n.addPeer(peer.pub, peer.psk));
    n.start();

    txid first{1};
    peer.sendDisco(discoKind::ping, first, nodeUdp());
    auto pong = discoMessage::parse(nextDatagram(peer.in).data);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, discoKind::pong);
    EXPECT_EQ(pong->id, first);
    EXPECT_EQ(pong->sender, n.pub());
    // The MAC is computed from the pair key, the magic, the sender's key and the transaction id.
    // Because ping and pong use different magics, the MAC of one cannot be reused for the other.
    EXPECT_EQ(pong->mac, discoMAC(peer.psk, pongMagic, n.pub(), first));
    // With no direct path yet, the node follows its pong with a ping of its own under a fresh id.
    // Receiving a ping proves only that the peer can reach the node, not the other way round.
    auto ping = discoMessage::parse(nextDatagram(peer.in).data);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, discoKind::ping);
    EXPECT_NE(ping->id, first);
    EXPECT_EQ(ping->mac, discoMAC(peer.psk, pingMagic, n.pub(), ping->id));
    // The address is now attributed to the peer, but directOf stays empty and no path is reported
    // until the node's own ping is answered.
    EXPECT_EQ(n.table().peerAt(peer.where()), peer.pub);
    EXPECT_FALSE(n.table().directOf(peer.pub));
    EXPECT_TRUE(paths.empty());

    // The clock moves only when told to, so these 12ms are exactly the round trip time that the
    // log line has to show.
    advance(12ms);
    peer.sendDisco(discoKind::pong, ping->id, nodeUdp());
    ASSERT_TRUE(runUntil([&] { return !paths.empty(); }));
    EXPECT_EQ(n.table().directOf(peer.pub), peer.where());
    EXPECT_EQ(paths, (std::vector<std::string>{"direct"}));
    auto line = "direct path to " + peer.pub.shortString() + " via " + endpointText(peer.where()) + " (rtt 12ms)";
    EXPECT_EQ(nodeLogs(), (std::vector<std::string>{line}));

    // With the path set, a ping draws a pong and nothing else: the next datagram answers the next ping.
    peer.sendDisco(discoKind::ping, txid{2}, nodeUdp());
    peer.sendDisco(discoKind::ping, txid{3}, nodeUdp());
    // Had the node also sent a ping of its own, it would arrive between these two pongs and the
    // second comparison would fail.
    EXPECT_EQ(discoMessage::parse(nextDatagram(peer.in).data)->id, txid{2});
    EXPECT_EQ(discoMessage::parse(nextDatagram(peer.in).data)->id, txid{3});
    // A pong for nothing pending changes nothing and logs nothing.
    peer.sendDisco(discoKind::pong, txid{4}, nodeUdp());
    // The answer to this ping shows that the unmatched pong sent before it has already been
    // handled, so the log can be counted right away.
    peer.sendDisco(discoKind::ping, txid{5}, nodeUdp());
    EXPECT_EQ(discoMessage::parse(nextDatagram(peer.in).data)->id, txid{5});
    EXPECT_EQ(nodeLogs().size(), 1u);
}

TEST_F(nodeTest, ProbesThatFailAuthenticationGetNoAnswer) {
    auto& n = makeNode();
    wirePeer peer(io, randomKey());
    ASSERT_TRUE(n.addPeer(peer.pub, peer.psk));
    n.start();
    wirePeer impostor(io, randomKey());
    // Only the name is replaced. The impostor keeps the pair key it was made with, so its MAC does
    // not match the one the node computes for this peer.
    impostor.pub = peer.pub;  // right name, wrong pair key
    impostor.sendDisco(discoKind::ping, txid{1}, nodeUdp());
    wirePeer stranger(io, randomKey());  // unknown name
    stranger.sendDisco(discoKind::ping, txid{2}, nodeUdp());
    // The valid ping goes last. Once its answer is here, the two before it have been dealt with,
    // and the short run below only leaves time for a stray reply to arrive.
    peer.sendDisco(discoKind::ping, txid{3}, nodeUdp());
    EXPECT_EQ(discoMessage::parse(nextDatagram(peer.in).data)->id, txid{3});
    runFor(io, 20ms);
    EXPECT_TRUE(impostor.in.empty());
    EXPECT_TRUE(stranger.in.empty());
    // Rejected probes must not leave their source in the address table either, since that table
    // decides whose datagrams are passed to the engine.
    EXPECT_FALSE(n.table().peerAt(impostor.where()));
    EXPECT_FALSE(n.table().peerAt(stranger.where()));
}

TEST_F(nodeTest, DiscoveryRepliesAreTakenOnlyFromTheRelay) {
    auto& n = makeNode(true);
    n.start();
    advance(999ms);
    runFor(io, 20ms);
    EXPECT_TRUE(relay.udpIn.empty());  // the first tick is a second after start
    advance(1ms);
    auto request = nextDatagram(relay.udpIn);
    // Seven bytes are the marker "cvstun?", and eight more follow it.
    ASSERT_EQ(request.data.size(), 15u);
    EXPECT_EQ(std::string(request.data.begin(), request.data.begin() + 7), "cvstun?");
    EXPECT_EQ(request.from, nodeUdp());

    wirePeer elsewhere(io, randomKey());
    // The forged reply is built from the real request, so it matches in everything but the address
    // it is sent from. It also goes out before the genuine one, so a node that took it would log
    // the wrong endpoint first.
    auto forged = stunReply(request.data, {asio::ip::make_address("198.51.100.9"), 9});
    elsewhere.send(*forged, nodeUdp());
    auto reply = stunReply(request.data, request.from);
    relay.udp.send_to(asio::buffer(*reply), request.from);
    ASSERT_TRUE(runUntil([&] { return n.table().stunAddr.has_value(); }));
    EXPECT_EQ(n.table().stunAddr, nodeUdp());
    EXPECT_EQ(nodeLogs(), (std::vector<std::string>{"public endpoint " + endpointText(nodeUdp())}));

    advance(21s);  // the next request
    request = nextDatagram(relay.udpIn);
    // This reply repeats the address already stored. The wait for a log size of 2 further down
    // depends on it adding no line: three genuine replies, but only two distinct endpoints.
    relay.udp.send_to(asio::buffer(*stunReply(request.data, request.from)), request.from);  // nothing to tell
    advance(21s);
    request = nextDatagram(relay.udpIn);
    auto moved = stunReply(request.data, {asio::ip::make_address("198.51.100.4"), 600});
    relay.udp.send_to(asio::buffer(*moved), request.from);
    ASSERT_TRUE(runUntil([&] { return nodeLogs().size() == 2; }));
    EXPECT_EQ(nodeLogs()[1], "public endpoint 198.51.100.4:600");
}

TEST_F(nodeTest, CallMeMaybeCarriesTheCandidatesInOrder) {
    // Supplies fixed local addresses, one IPv4 and one IPv6, with the port the node passes in. The
    // payload can then be compared as a whole, whatever network the test machine has.
    auto local = [](std::uint16_t port) {
        return std::vector<udpEndpoint>{{asio::ip::make_address("192.168.1.20"), port},
                                        {asio::ip::make_address("2001:db8::20"), port}};
    };
    auto& n = makeNode(false, local);
    wirePeer peer(io, randomKey());
    ASSERT_TRUE(n.addPeer(peer.pub, peer.psk));
    n.start();
    advance(1s);  // the first tick asks the relay and calls the peer
    auto request = nextDatagram(relay.udpIn);
    auto tickCall = nextFrame();
    EXPECT_EQ(tickCall.type, frameCallMe);
    std::string port = std::to_string(n.udpPort());
    // No discovery reply has arrived yet, so only local addresses are listed. IPv6 addresses are
    // put in brackets to keep the port apart from the address.
    EXPECT_EQ(std::string(tickCall.payload.begin(), tickCall.payload.end()),
              "192.168.1.20:" + port + ",[2001:db8::20]:" + port);

    auto reply = stunReply(request.data, {asio::ip::make_address("198.51.100.4"), 600});
    relay.udp.send_to(asio::buffer(*reply), request.from);
    ASSERT_TRUE(runUntil([&] { return n.table().stunAddr.has_value(); }));
    n.endpoint = "127.0.0.1:9";  // serve sets it before start; only its reading matters here
    run(n.sendCallMe(peer.pub));
    auto f = nextFrame();
    EXPECT_EQ(f.peer, peer.pub);
    // The order is fixed: the discovered public endpoint first, then the configured one, then the
    // local addresses in the order they were supplied.
    EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()),
              "198.51.100.4:600,127.0.0.1:9,192.168.1.20:" + port + ",[2001:db8::20]:" + port);

    // The top-level domain "invalid" is reserved and never resolves. A candidate that fails must
    // not take the others with it.
    n.endpoint = "name.invalid:9";  // does not resolve: left out
    run(n.sendCallMe(peer.pub));
    f = nextFrame();
    EXPECT_EQ(std::string(f.payload.begin(), f.payload.end()),
              "198.51.100.4:600,192.168.1.20:" + port + ",[2001:db8::20]:" + port);

    run(n.sendCallMe(randomKey()));  // not a peer: nothing
    // Frames leave in order, so a call to the unknown key would be read before this one. The same
    // marker frame is used in later tests to show that nothing was sent.
    ASSERT_TRUE(run(n.send(9, peer.pub, {})));
    EXPECT_EQ(nextFrame().type, 9);
}

std::vector<udpEndpoint> oneLanAddress(std::uint16_t port) { return {{asio::ip::make_address("192.168.1.20"), port}}; }

TEST_F(nodeTest, APublicEndpointLearnedAfterTheCallGoesOutOnceTheSecondHasPassed) {
    // Behind a NAT the first call names only private addresses: waiting five seconds for the next one
    // keeps every byte on the relay that long.
    auto& n = makeNode(false, oneLanAddress);
    wirePeer peer(io, randomKey());
    ASSERT_TRUE(n.addPeer(peer.pub, peer.psk));
    n.start();
    advance(1s);
    auto request = nextDatagram(relay.udpIn);
    std::string lan = "192.168.1.20:" + std::to_string(n.udpPort());
    auto first = nextFrame();
    EXPECT_EQ(std::string(first.payload.begin(), first.payload.end()), lan);

    // The first call went out at 1s after start and the reply comes at 1.3s. At 2.0s exactly one
    // second has passed, which is not enough because the limit is strict. At 2.001s the second
    // call goes out with the public endpoint in front.
    advance(300ms);
    relay.udp.send_to(asio::buffer(*stunReply(request.data, {asio::ip::make_address("198.51.100.4"), 600})),
                      request.from);
    ASSERT_TRUE(runUntil([&] { return n.table().stunAddr.has_value(); }));
    advance(700ms);  // exactly a second since the first call: not yet
    runFor(io, 20ms);
    EXPECT_TRUE(relay.frames.empty());
    advance(1ms);
    auto second = nextFrame();
    EXPECT_EQ(second.type, frameCallMe);
    EXPECT_EQ(std::string(second.payload.begin(), second.payload.end()), "198.51.100.4:600," + lan);
}

// The stamp is set even when there is no candidate to send. The repeat and answer limits therefore
// treat the attempt like a call that was made.
TEST_F(nodeTest, WithoutCandidatesNothingIsSentButTheCallIsNoted) {
    auto& n = makeNode();
    key peer = randomKey();
    ASSERT_TRUE(n.addPeer(peer, randomKey()));
    auto before = clock.now();
    run(n.sendCallMe(peer));
    EXPECT_EQ(n.table().peers.at(peer).lastCallMe, before);
    ASSERT_TRUE(run(n.send(9, peer, {})));
    EXPECT_EQ(nextFrame().type, 9);
}

TEST_F(nodeTest, CandidatesArePunchedOnScheduleAndAnsweredOnce) {
    auto& n = makeNode(false, oneLanAddress);
    wirePeer peer(io, randomKey());
    ASSERT_TRUE(n.addPeer(peer.pub, peer.psk));
    n.start();
    // The list holds a host name, an empty entry and the same endpoint twice. The first two must
    // not stop the reading of the list, and the repeat must not double the pings.
    auto payload = textBytes(endpointText(peer.where()) + ",example:7,," + endpointText(peer.where()));
    relay.deliver(frameCallMe, peer.pub, payload);
    // The endpoint listed twice is punched once: a ping at once, and the answer.
    auto answer = nextFrame();
    EXPECT_EQ(answer.type, frameCallMe);
    EXPECT_EQ(answer.peer, peer.pub);
    ASSERT_TRUE(runUntil([&] { return peer.in.size() == 1; }));
    // The steps are the gaps between pings, which puts them at 0, 0.2, 0.5, 1, 2 and 4 seconds.
    // Stopping 1ms short of each one and counting again makes a ping that comes too early fail as
    // well as one that comes late.
    for (auto step : {200ms, 300ms, 500ms, 1000ms, 2000ms}) {
        advance(step - 1ms);
        runFor(io, 5ms);
        std::size_t before = peer.in.size();
        advance(1ms);
        ASSERT_TRUE(runUntil([&] { return peer.in.size() == before + 1; })) << step.count();
    }
    advance(10s);
    runFor(io, 20ms);
    EXPECT_EQ(peer.in.size(), 6u);  // six, then the schedule ends
    for (auto& d : peer.in) EXPECT_EQ(discoMessage::parse(d.data)->kind, discoKind::ping);

    // A call-me-maybe within a second of our own is punched but not answered.
    relay.frames.clear();
    run(n.sendCallMe(peer.pub));
    (void)nextFrame();
    // Exactly one second after our own call an answer is still not due. The candidates are punched
    // all the same, so the peer does receive a ping.
    advance(1s);
    peer.in.clear();
    relay.deliver(frameCallMe, peer.pub, textBytes(endpointText(peer.where())));
    (void)nextDatagram(peer.in);
    ASSERT_TRUE(run(n.send(9, peer.pub, {})));
    EXPECT_EQ(nextFrame().type, 9);
}

TEST_F(nodeTest, PunchingStopsOnceThePathIsSet) {
    auto& n = makeNode();
    wirePeer peer(io, randomKey());
    ASSERT_TRUE(n.addPeer(peer.pub, peer.psk));
    n.start();
    relay.deliver(frameCallMe, peer.pub, textBytes(endpointText(peer.where())));
    auto ping = discoMessage::parse(nextDatagram(peer.in).data);
    ASSERT_TRUE(ping);
    peer.sendDisco(discoKind::pong, ping->id, nodeUdp());
    ASSERT_TRUE(runUntil([&] { return n.table().directOf(peer.pub).has_value(); }));
    // Five seconds is longer than the whole punching schedule, whose last ping would come after
    // four. It is also not past the keep-alive limit, so no ping at all may arrive.
    advance(5s);
    runFor(io, 20ms);
    EXPECT_TRUE(peer.in.empty());

    // The candidate is the address of a known peer, but the frame comes from an unknown key, and
    // that alone has to prevent punching.
    relay.deliver(frameCallMe, randomKey(), textBytes(endpointText(peer.where())));  // from a stranger
    ASSERT_TRUE(run(n.send(9, peer.pub, {})));
    while (!relay.frames.empty() && relay.frames.front().type == frameCallMe) relay.frames.pop_front();  // ours
    EXPECT_EQ(nextFrame().type, 9);
    EXPECT_TRUE(peer.in.empty());
}

TEST_F(nodeTest, MaintenanceKeepsThePathAliveAndDropsItWhenSilent) {
    auto& n = makeNode(true, oneLanAddress);
    std::vector<std::string> paths;
    n.onPath = [&](std::string_view p) { paths.emplace_back(p); };
    wirePeer peer(io, randomKey());
    n.start();
    establishDirect(peer);
    // Setting up the path left a report, log lines and probes behind. They are cleared so that the
    // counts below cover maintenance only.
    paths.clear();
    logs.clear();
    peer.in.clear();
    // Answers keep-alive pings until told to stop.
    bool answering = true;
    int pings = 0;
    // One second of node life. The first run lets the tick send its ping, the loop answers it, and
    // the second run lets the node take in the pong before the clock moves again.
    auto tickOnce = [&] {
        advance(1s);
        runFor(io, 5ms);
        while (!peer.in.empty()) {
            auto m = discoMessage::parse(peer.in.front().data);
            peer.in.pop_front();
            if (!m || m->kind != discoKind::ping) continue;
            ++pings;
            if (answering) peer.sendDisco(discoKind::pong, m->id, nodeUdp());
        }
        runFor(io, 5ms);
    };
    for (int i = 0; i < 30; ++i) tickOnce();
    EXPECT_GE(pings, 5);  // one every 5 or 6 seconds
    EXPECT_LE(pings, 6);
    EXPECT_TRUE(paths.empty());
    EXPECT_TRUE(relay.frames.empty());  // no call-me-maybe while the path lives

    // From here the pings are still read but no longer answered. The path falls once the last pong
    // is more than 15 seconds old. That pong may already be up to about 6 seconds old, which gives
    // the range of 10 to 16 ticks below.
    answering = false;
    int ticks = 0;
    // The bound of 20 turns a path that is never dropped into a failed check instead of an endless
    // loop.
    while (n.table().directOf(peer.pub) && ticks < 20) {
        tickOnce();
        ++ticks;
    }
    EXPECT_GE(ticks, 10);
    EXPECT_LE(ticks, 16);
    // Losing the path is reported by the tick itself, with no datagram sent in between.
    EXPECT_EQ(paths, (std::vector<std::string>{"relay"}));
    EXPECT_EQ(nodeLogs(), (std::vector<std::string>{"direct path to " + peer.pub.shortString() + " lost, back to relay"}));
    EXPECT_FALSE(n.table().peerAt(peer.where()));
    EXPECT_EQ(nextFrame().type, frameCallMe);  // the same tick calls the peer again
}


// Frames from two coroutines share one relay connection. When a write stalls half way, the next
// writer has to wait until that frame is complete, or its bytes would end up inside the unfinished
// one.
TEST_F(nodeTest, ASlowRelayMakesFrameWritersWaitTheirTurn) {
    // A relay that takes the hello and then reads nothing until told to.
    asio::ip::tcp::acceptor slow(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket conn(io);
    slow.async_accept(conn, [](asio::error_code) {});
    auto built = build("127.0.0.1:" + std::to_string(slow.local_endpoint().port()), false);
    ASSERT_TRUE(built) << built.error().message();
    n_ = std::move(*built);
    key hello;
    // The blocking read takes exactly the bytes of the hello, so readFrame later starts on a frame
    // boundary.
    asio::read(conn, asio::buffer(hello.bytes));
    key peer = randomKey();

    // Datagrams until one write cannot finish: the kernel's buffers are full.
    std::size_t done = 0;
    bool stuck = false;
    bool writerEnded = false;
    bytes datagram(60000);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The counter is one byte wide and wraps from 255 to 0. The reader below casts its own
            // count to the same width before it compares.
            for (std::uint8_t i = 0;; ++i) {
                datagram[0] = i;
                auto sent = co_await n_->sendWG(peer, datagram);
                // The loop has no other exit. It ends when a send fails, which the close at the
                // end of the test brings about.
                if (!sent) break;
                ++done;
            }
            writerEnded = true;
        },
        asio::detached);
    // The count of finished sends no longer growing for 100ms is taken to mean that the current
    // write is blocked.
    runUntilStill(io, done, 100ms);
    stuck = true;
    bool callMeSent = false;
    const bytes callMe = textBytes("1.2.3.4:5");  // send() holds a view of it until its frame is written
    asio::co_spawn(io, n_->send(frameCallMe, peer, callMe), [&](std::exception_ptr, base::status s) {
        callMeSent = s.has_value();
    });
    runFor(io, 50ms);
    EXPECT_FALSE(callMeSent);  // waits behind the stuck datagram

    // Reading again: every frame arrives whole, in the order the writers asked.
    std::size_t dataFrames = 0;
    bool sawCallMe = false;
    // The writer resumes as soon as the relay reads again, so done keeps growing and has to be
    // copied now. If 40 sends had finished, 41 data frames would come before the call: those 40
    // and the stuck one.
    std::size_t stuckAt = done;
    while (!sawCallMe) {
        auto f = run(readFrame(conn));
        ASSERT_TRUE(f) << f.error().message();
        if (f->type == frameCallMe) {
            sawCallMe = true;
            EXPECT_EQ(dataFrames, stuckAt + 1);  // the one that was stuck came first
            break;
        }
        ASSERT_EQ(f->type, frameData);
        ASSERT_EQ(f->payload.size(), datagram.size());
        EXPECT_EQ(f->payload[0], static_cast<std::uint8_t>(dataFrames));
        ++dataFrames;
    }
    EXPECT_TRUE(stuck);
    EXPECT_TRUE(callMeSent);
    // The writer, still sending, ends with the node's close before the node goes away.
    n_->close();
    // The coroutine refers to local variables of this test, so it has to end before they go out of
    // scope.
    EXPECT_TRUE(runUntil([&] { return writerEnded; }));
    asio::error_code ignored;
    conn.close(ignored);
}

}  // namespace
}  // namespace corvane::nodetest
