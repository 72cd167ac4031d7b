// Two engines over in-memory transports: handshake, data, crossing initiations, roaming, replayed
// and reordered datagrams, rekeying, timers, configuration, peer removal and routing.
#include <random>
#include <regex>

#include "engine_fixture.h"

namespace {

using namespace wgtest;

TEST_F(enginePair, HandshakeThenDataBothWays) {
    auto packet = ipv6Packet(0x0a, 0x0b, 100);
    a->dev.sendPacket(packet);
    pump();
    ASSERT_EQ(b->tun.packets.size(), 1u);
    EXPECT_EQ(b->tun.packets[0], packet) << "padding trimmed, bytes intact";

    b->dev.sendPacket(ipv6Packet(0x0b, 0x0a, 33));
    pump();
    ASSERT_EQ(a->tun.packets.size(), 1u);
    EXPECT_EQ(a->tun.packets[0].size(), 73u);

    auto sa = a->dev.status(b->pub).value();
    auto sb = b->dev.status(a->pub).value();
    EXPECT_TRUE(sa.lastHandshake);
    EXPECT_TRUE(sb.lastHandshake);
    EXPECT_EQ(sb.endpoint, "a") << "the responder learns the endpoint from the initiation";
    // 140-byte packet padded to 144 plus 32; 73 padded to 80 plus 32.
    EXPECT_EQ(sa.txBytes, wg::initiationSize + 176);
    EXPECT_EQ(sa.rxBytes, wg::responseSize + 112);
    EXPECT_EQ(sb.rxBytes, wg::initiationSize + 176);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 1u);
    EXPECT_EQ(b->sentOfType(wg::messageType::response), 1u);

    EXPECT_TRUE(a->logged("sending handshake initiation"));
    EXPECT_TRUE(b->logged("received handshake initiation"));
    EXPECT_TRUE(a->logged("handshake completed"));
    std::regex form(R"(^DEBUG: wg: \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} peer\([0-9a-f]{8}\) - .+$)");
    for (const auto& l : a->logs) EXPECT_TRUE(std::regex_match(l, form)) << l;
    // No key material in any line.
    for (const auto* e : {a.get(), b.get()})
        for (const auto& l : e->logs)
            for (const auto& k : {a->priv, a->pub, b->priv, b->pub})
                EXPECT_EQ(l.find(base::hexEncode(k)), std::string::npos) << l;
}

TEST_F(enginePair, ResponderWaitsForConfirmationBeforeSending) {
    // b initiates towards a without a known endpoint: nothing can go out.
    b->dev.sendPacket(ipv6Packet(0x0b, 0x0a, 10));
    pump();
    EXPECT_EQ(b->sentOfType(wg::messageType::initiation), 0u);
    // a initiates with no data of its own: the keepalive after the response confirms the session,
    // and b's staged packet follows on the new session.
    ASSERT_TRUE(a->dev.set("public_key=" + base::hexEncode(b->pub) + "\npersistent_keepalive_interval=25\n"));
    pump();
    EXPECT_EQ(a->tun.packets.size(), 1u);
    EXPECT_TRUE(b->dev.status(a->pub)->hasCurrent);
}

// Jitter from a seeded generator per engine, so that a run can be repeated exactly.
class enginePairSeeded : public enginePair {
protected:
    unsigned seed = 1;
    wg::deviceOptions optionsFor(const std::string& name) override {
        auto o = enginePair::optionsFor(name);
        auto rng = std::make_shared<std::mt19937>(seed * 2 + (name == "b" ? 1 : 0));
        o.jitter = [rng] { return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 333999)(*rng)); };
        return o;
    }
};

TEST_F(enginePairSeeded, CrossingInitiationsResolveOnALongPath) {
    // Each side consumes the other's initiation while its own is in flight; its own stays pending,
    // so the response to it still completes a session within the round trip.
    hub.latency = 150ms;
    for (seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        a.reset();
        b.reset();
        SetUp();
        configure(*b, *a, true);
        a->dev.sendPacket(ipv6Packet(0x0a, 0x0b, 10));
        b->dev.sendPacket(ipv6Packet(0x0b, 0x0a, 20));
        pump();
        EXPECT_TRUE(runUntil([&] { return !a->tun.packets.empty() && !b->tun.packets.empty(); }, 1s));
        EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 1u);
        // Both sessions work until one side replaces them.
        send(*a, *b);
        send(*b, *a);
        EXPECT_TRUE(runUntil([&] { return a->tun.packets.size() == 2 && b->tun.packets.size() == 2; }, 1s));
    }
}

TEST_F(enginePair, RetryHeldBackByOurOwnResponseIsRearmed) {
    // a's initiation is lost; a second later b's reaches a, and a's response is lost too. a's retry
    // then falls within the rate limit of that response and must come as soon as it is allowed.
    bool lostOne = false;
    a->bind.onSend = [&](const std::vector<std::uint8_t>& d, const std::string&) {
        auto type = wg::classify(d);
        if (type == wg::messageType::response || (type == wg::messageType::initiation && !lostOne)) {
            lostOne = true;
            return false;
        }
        return true;
    };
    a->dev.sendPacket(ipv6Packet(0x0a, 0x0b, 10));
    pump();
    advance(1s);
    craftedPeer fromB(a->pub, b->priv);
    wg::cookieGenerator macs;
    macs.setKey(a->pub);
    a->bind.inject(fromB.initiation(macs, clock), "b");
    pump();
    ASSERT_EQ(a->sentOfType(wg::messageType::response), 1u);
    EXPECT_TRUE(runUntil([&] { return !b->tun.packets.empty(); }, 10s));
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 2u);
}

TEST_F(enginePair, ListenPortChangeWhileUpReopensTheTransport) {
    establish();
    ASSERT_TRUE(b->dev.set("listen_port=4242\n"));
    EXPECT_EQ(b->dev.listenPort(), 4242);
    EXPECT_NE(b->dev.get().find("listen_port=4242\n"), std::string::npos);
    send(*a, *b);
    EXPECT_EQ(b->tun.packets.size(), 2u) << "the new opening receives";
    send(*b, *a);
    EXPECT_EQ(a->tun.packets.size(), 1u) << "and the device still sends";
}

TEST_F(enginePair, ReplayRejectedAndReorderingInsideTheWindowAccepted) {
    establish();
    std::vector<std::vector<std::uint8_t>> held;
    a->bind.onSend = [&](const std::vector<std::uint8_t>& d, const std::string&) {
        held.push_back(d);
        return false;
    };
    for (int i = 0; i < 3; ++i) send(*a, *b, 10 + static_cast<std::size_t>(i));
    ASSERT_EQ(held.size(), 3u);
    for (int i : {2, 0, 1}) b->bind.inject(held[static_cast<std::size_t>(i)], "a");
    pump();
    ASSERT_EQ(b->tun.packets.size(), 4u);
    EXPECT_EQ(b->tun.packets[1].size(), 52u);
    EXPECT_EQ(b->tun.packets[2].size(), 50u);
    auto rx = b->dev.status(a->pub)->rxBytes;
    for (const auto& d : held) b->bind.inject(d, "a");
    pump();
    EXPECT_EQ(b->tun.packets.size(), 4u) << "replays are not delivered";
    EXPECT_EQ(b->dev.status(a->pub)->rxBytes, rx) << "nor counted";
    // A forged packet with a far-ahead counter must not move the window.
    auto forged = held[0];
    forged[15] = 0x7f;
    b->bind.inject(forged, "a");
    a->bind.onSend = nullptr;
    send(*a, *b);
    EXPECT_EQ(b->tun.packets.size(), 5u);
}

TEST_F(enginePair, RekeyAfterTimeByTheInitiatorOnly) {
    establish();
    auto born = clock;
    // Traffic both ways every few seconds keeps the keepalive and dead-peer timers quiet.
    while (clock + 5s < born + wg::rekeyAfterTime) {
        advance(5s);
        send(*a, *b, 10);
        send(*b, *a, 10);
    }
    advance(born + wg::rekeyAfterTime - 1ms - clock);
    send(*b, *a, 10);
    send(*a, *b, 10);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 1u) << "not before the limit";
    EXPECT_EQ(b->sentOfType(wg::messageType::initiation), 0u) << "the responder never rekeys by time";
    advance(1ms);
    auto before = b->tun.packets.size();
    send(*a, *b, 10);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 2u) << "exactly at the limit";
    EXPECT_EQ(b->tun.packets.size(), before + 1) << "the old session still carried the packet";
    auto sa = a->dev.status(b->pub).value();
    EXPECT_TRUE(sa.hasCurrent);
    EXPECT_TRUE(sa.hasPrevious);
    send(*a, *b, 10);
    send(*b, *a, 10);
    EXPECT_TRUE(b->dev.status(a->pub)->hasPrevious) << "the responder rotated on the new session's data";
    EXPECT_TRUE(a->logged("new keypair in use"));
}

TEST_F(enginePair, InitiatorRekeysOnReceiveLateInTheSession) {
    establish();
    const auto born = clock;
    // Only b sends data; a's passive keepalive answers it before the send-side rekey time.
    advance(wg::keepaliveTimeout);  // b's passive keepalive keeps a's dead-peer timer quiet
    advance(born + 100s - clock);
    send(*b, *a, 10);
    advance(wg::keepaliveTimeout);
    advance(born + wg::lastMinuteRekey - 1ms - clock);
    send(*b, *a, 10);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 1u) << "not before the limit";
    advance(1ms);
    send(*b, *a, 10);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 2u) << "at the limit, on receive";
    EXPECT_EQ(a->tun.packets.size(), 3u);
    send(*b, *a, 10);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 2u) << "once per session";
}

TEST_F(enginePair, SessionTooOldIsNotUsedAndZeroedLater) {
    establish();
    advance(wg::keepaliveTimeout);  // b's passive keepalive; then silence both ways
    advance(wg::rejectAfterTime - wg::keepaliveTimeout);
    auto initiations = a->sentOfType(wg::messageType::initiation);
    auto datagramsBefore = a->bind.sent.size();
    a->bind.onSend = [&](const std::vector<std::uint8_t>& d, const std::string&) {
        // Nothing but a handshake may precede the new session.
        if (a->bind.sent.size() == datagramsBefore + 1) {
            EXPECT_EQ(wg::classify(d), wg::messageType::initiation);
        }
        return true;
    };
    send(*a, *b, 10);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), initiations + 1);
    EXPECT_EQ(b->tun.packets.size(), 2u);
    a->bind.onSend = nullptr;

    // With no new session for three reject periods, all keys are wiped.
    b->dev.close();  // b goes silent
    advance(wg::zeroKeysAfter - 1s);
    EXPECT_TRUE(a->dev.status(b->pub)->hasCurrent);
    for (int i = 0; i < 3; ++i) advance(1s);
    EXPECT_FALSE(a->dev.status(b->pub)->hasCurrent);
    EXPECT_FALSE(a->dev.status(b->pub)->hasPrevious);
}

using enginePairSmallCounters = enginePairWith<[](const std::string&, wg::deviceOptions& o) {
    o.rekeyAfterMessages = 5;
    o.rejectAfterMessages = 8;
}>;

TEST_F(enginePairSmallCounters, RekeyAndRejectByMessageCount) {
    establish();  // counter 0 used
    for (int i = 0; i < 4; ++i) send(*a, *b, 10);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 1u) << "counter 5 is not past the limit";
    EXPECT_EQ(a->dev.status(b->pub)->currentSendCounter, 5u);
    // Both sides must allow the new handshake; stop b from answering so the count keeps rising.
    b->bind.onSend = [](const std::vector<std::uint8_t>&, const std::string&) { return false; };
    advance(wg::rekeyTimeout);  // handshakes are at most one per rekey timeout
    send(*a, *b, 10);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 2u) << "after the sixth message";
    for (int i = 0; i < 4; ++i) send(*a, *b, 10);
    EXPECT_EQ(a->dev.status(b->pub)->currentSendCounter, 8u) << "never past the reject limit";
    EXPECT_EQ(b->tun.packets.size(), 8u);
    EXPECT_EQ(a->dev.status(b->pub)->staged, 2u) << "the rest waits for a new session";
    b->bind.onSend = nullptr;
    advance(wg::rekeyTimeout + wg::maxTimerJitter);
    EXPECT_EQ(b->tun.packets.size(), 10u) << "staged packets go out on the new session";
}

TEST_F(enginePair, RetriesWithJitterThenGivesUp) {
    b->bind.close();
    send(*a, *b);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 1u);
    advance(wg::rekeyTimeout - 1ms);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 1u) << "no retry before the timeout";
    for (int i = 0; i < 40; ++i) advance(wg::rekeyTimeout + wg::maxTimerJitter);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 20u) << "one first try and 19 retries";
    EXPECT_EQ(a->dev.status(b->pub)->staged, 0u) << "staged packets dropped on give-up";
    EXPECT_TRUE(a->logged("giving up"));
    EXPECT_TRUE(a->logged("retrying (try 2)"));
}

TEST_F(enginePair, PassiveKeepaliveAndDeadPeerDetection) {
    establish();
    auto sent = b->bind.sent.size();
    advance(wg::keepaliveTimeout - 1ms);
    EXPECT_EQ(b->bind.sent.size(), sent);
    advance(1ms);
    ASSERT_EQ(b->bind.sent.size(), sent + 1);
    EXPECT_EQ(b->bind.sent.back().size(), wg::transportMinSize) << "a bare keepalive";

    // Data from a that b stops answering: a starts a new handshake after 15 s plus jitter.
    b->bind.onSend = [](const std::vector<std::uint8_t>&, const std::string&) { return false; };
    send(*a, *b, 10);
    auto initiations = a->sentOfType(wg::messageType::initiation);
    advance(wg::keepaliveTimeout + wg::rekeyTimeout - 1ms);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), initiations);
    advance(wg::maxTimerJitter + 1ms);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), initiations + 1);
}

TEST_F(enginePair, SendingCancelsThePassiveKeepalive) {
    establish();  // b's keepalive is due 10 s after a's packet
    advance(5s);
    send(*b, *a, 10);
    auto sent = b->bind.sent.size();
    advance(wg::keepaliveTimeout - 5s);
    EXPECT_EQ(b->bind.sent.size(), sent) << "b's own data already told a it is alive";
}

TEST_F(enginePair, PersistentKeepalive) {
    establish();
    ASSERT_TRUE(a->dev.set("public_key=" + base::hexEncode(b->pub) + "\npersistent_keepalive_interval=7\n"));
    pump();
    auto keepalives = [&] {
        std::size_t n = 0;
        for (const auto& d : a->bind.sent) n += d.size() == wg::transportMinSize;
        return n;
    };
    EXPECT_EQ(keepalives(), 1u) << "switching it on sends one at once";
    advance(7s);
    EXPECT_EQ(keepalives(), 2u);
    // b's passive keepalive for the first data arrives at 10 s and pushes the next one to 17 s.
    advance(3s);
    advance(7s - 1ms);
    EXPECT_EQ(keepalives(), 2u);
    advance(1ms);
    EXPECT_EQ(keepalives(), 3u);
}

TEST_F(enginePair, InboundSourceMustBelongToThePeer) {
    establish();
    a->dev.sendPacket(ipv6Packet(0x99, 0x0b, 20));  // routed by destination, refused by source
    pump();
    EXPECT_EQ(b->tun.packets.size(), 1u);
    // A truncated inner packet (length field beyond the plaintext) is dropped too.
    auto bad = ipv6Packet(0x0a, 0x0b, 20);
    bad[5] = 200;
    a->dev.sendPacket(bad);
    pump();
    EXPECT_EQ(b->tun.packets.size(), 1u);
    // Unroutable destinations never leave a.
    auto count = a->bind.sent.size();
    a->dev.sendPacket(ipv6Packet(0x0a, 0x77, 20));
    pump();
    EXPECT_EQ(a->bind.sent.size(), count);
}

TEST_F(enginePair, Ipv4InnerPackets) {
    ASSERT_TRUE(a->dev.set("public_key=" + base::hexEncode(b->pub) + "\nallowed_ip=10.0.0.11/32\n"));
    ASSERT_TRUE(b->dev.set("public_key=" + base::hexEncode(a->pub) + "\nallowed_ip=10.0.0.10/32\n"));
    auto packet = ipv4Packet(10, 11, 33);
    a->dev.sendPacket(packet);
    pump();
    ASSERT_EQ(b->tun.packets.size(), 1u);
    EXPECT_EQ(b->tun.packets[0], packet) << "padding trimmed by the total length";
    EXPECT_EQ(a->bind.sent.back().size(), 32u + 64) << "53 bytes padded to 64";
    b->dev.sendPacket(ipv4Packet(11, 10, 0));
    pump();
    ASSERT_EQ(a->tun.packets.size(), 1u);
    EXPECT_EQ(a->tun.packets[0].size(), 20u);
    // Refused at b: a total length under the header or past the plaintext, a foreign source.
    auto shortLength = ipv4Packet(10, 11, 10);
    base::storeBe16(shortLength.data() + 2, 19);
    auto longLength = ipv4Packet(10, 11, 10);
    base::storeBe16(longLength.data() + 2, 100);
    for (const auto& p : {shortLength, longLength, ipv4Packet(99, 11, 10), std::vector<std::uint8_t>(19, 0x45)})
        a->dev.sendPacket(p);
    pump();
    EXPECT_EQ(b->tun.packets.size(), 1u);
}

TEST_F(enginePair, PeerRemoval) {
    establish();
    ASSERT_TRUE(b->dev.set("public_key=" + base::hexEncode(a->pub) + "\nremove=true\n"));
    EXPECT_EQ(b->dev.peerCount(), 0u);
    EXPECT_FALSE(b->dev.status(a->pub));
    send(*a, *b);
    EXPECT_EQ(b->tun.packets.size(), 1u) << "data for a removed peer is dropped";
    EXPECT_EQ(b->dev.get().find("public_key"), std::string::npos);
    b->dev.sendPacket(ipv6Packet(0x0b, 0x0a, 20));  // no route any more
    pump();
    EXPECT_TRUE(a->tun.packets.empty());
}

TEST_F(enginePair, SetRefusesMalformedLinesAndAppliesNothingAfter) {
    const std::string peer = "public_key=" + base::hexEncode(b->pub) + "\n";
    struct row {
        std::string text, error;
    };
    const row rows[] = {
        {"listen_port=70000\n", "invalid value for listen_port"},
        {"listen_port=-1\n", "invalid value for listen_port"},
        {"private_key=abc\n", "invalid value for private_key"},
        {"fwmark=x\n", "invalid value for fwmark"},
        {"replace_peers=yes\n", "invalid value for replace_peers"},
        {"bogus_key=1\n", "unknown device key bogus_key"},
        {"no equals sign\n", "configuration line without '='"},
        {"public_key=" + std::string(63, 'a') + "\n", "invalid value for public_key"},
        {peer + "allowed_ip=fd00::1/129\n", "invalid value for allowed_ip"},
        {peer + "allowed_ip=10.0.0.1\n", "invalid value for allowed_ip"},
        {peer + "endpoint=\n", "invalid endpoint"},
        {peer + "protocol_version=2\n", "invalid value for protocol_version"},
        {peer + "persistent_keepalive_interval=65536\n", "invalid value for persistent_keepalive_interval"},
        {peer + "preshared_key=zz\n", "invalid value for preshared_key"},
        {peer + "remove=1\n", "invalid value for remove"},
        {peer + "listen_port=1\n", "unknown peer key listen_port"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto before = a->dev.get();
        auto result = a->dev.set(r.text + "replace_peers=true\n");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), r.error);
        EXPECT_EQ(a->dev.get(), before) << "nothing after the bad line";
    }
    // Lines before the bad one stay applied.
    auto r = a->dev.set(peer + "persistent_keepalive_interval=9\nallowed_ip=nonsense\n");
    ASSERT_FALSE(r);
    EXPECT_NE(a->dev.get().find("persistent_keepalive_interval=9"), std::string::npos);
}

TEST_F(enginePair, GetAndPeerOptions) {
    establish();
    std::string peer = "public_key=" + base::hexEncode(b->pub) + "\n";
    ASSERT_TRUE(a->dev.set(peer + "allowed_ip=10.1.0.0/16\nallowed_ip=192.0.2.77/24\nallowed_ip=fd00::b/128\n"));
    auto text = a->dev.get();
    EXPECT_NE(text.find("private_key=" + base::hexEncode(a->priv) + "\n"), std::string::npos);
    EXPECT_NE(text.find(peer + "preshared_key=" + std::string(64, '1') + "\nprotocol_version=1\nendpoint=b\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("allowed_ip=192.0.2.0/24\n"), std::string::npos) << "host bits cleared";
    EXPECT_NE(text.find("allowed_ip=10.1.0.0/16\n"), std::string::npos);
    EXPECT_NE(text.find("tx_bytes=324\nrx_bytes=92\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("last_handshake_time_sec=0\n"), std::string::npos);

    // update_only leaves unknown peers uncreated; replace_allowed_ips clears the old list.
    auto stranger = base::x25519Public(base::randomKey()).value();
    ASSERT_TRUE(a->dev.set("public_key=" + base::hexEncode(stranger) + "\nupdate_only=true\nallowed_ip=10.9.0.0/16\n"));
    EXPECT_EQ(a->dev.peerCount(), 1u);
    ASSERT_TRUE(a->dev.set(peer + "replace_allowed_ips=true\nallowed_ip=fd00::b/128\n"));
    EXPECT_EQ(a->dev.get().find("10.1.0.0/16"), std::string::npos);
    // A prefix moves to the peer that claims it last.
    ASSERT_TRUE(a->dev.set("public_key=" + base::hexEncode(stranger) + "\nallowed_ip=fd00::b/128\n"));
    EXPECT_EQ(a->dev.peerCount(), 2u);
    auto moved = a->dev.get();
    EXPECT_EQ(moved.find("allowed_ip=fd00::b/128"), moved.rfind("allowed_ip=fd00::b/128"));
    ASSERT_TRUE(a->dev.set("replace_peers=true\n"));
    EXPECT_EQ(a->dev.peerCount(), 0u);
}

TEST_F(enginePair, TheSamePrivateKeyAgainKeepsSessions) {
    establish();
    ASSERT_TRUE(b->dev.set("private_key=" + base::hexEncode(b->priv) + "\n"));
    EXPECT_TRUE(b->dev.status(a->pub)->hasCurrent);
    send(*a, *b);
    EXPECT_EQ(b->tun.packets.size(), 2u);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 1u) << "no new handshake";
    ASSERT_TRUE(b->dev.set("private_key=" + base::hexEncode(base::randomKey()) + "\n"));
    EXPECT_FALSE(b->dev.status(a->pub)->hasCurrent) << "a new key voids them";
}

TEST_F(enginePair, EndpointFollowsTheLatestAuthenticatedPacket) {
    hub.binds["a2"] = &a->bind;  // a second address of a
    // b has a packet for a before any session; a's confirmation then arrives from the new address.
    b->dev.sendPacket(ipv6Packet(0x0b, 0x0a, 30));
    pump();
    std::vector<std::vector<std::uint8_t>> held;
    a->bind.onSend = [&](const std::vector<std::uint8_t>& d, const std::string&) {
        if (wg::classify(d) != wg::messageType::transport) return true;
        held.push_back(d);
        return false;
    };
    send(*a, *b);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(b->dev.status(a->pub)->endpoint, "a") << "learnt from the initiation";
    std::vector<std::string> destinations;
    b->bind.onSend = [&](const std::vector<std::uint8_t>&, const std::string& to) {
        destinations.push_back(to);
        return true;
    };
    b->bind.inject(held[0], "a2");
    pump();
    EXPECT_EQ(b->dev.status(a->pub)->endpoint, "a2");
    ASSERT_EQ(a->tun.packets.size(), 1u) << "b's staged packet reached a";
    EXPECT_EQ(destinations, std::vector<std::string>{"a2"}) << "flushed to where a is now";
    // Neither a forgery nor a replay from elsewhere moves it.
    auto forged = held[0];
    forged.back() ^= 1;
    b->bind.inject(forged, "elsewhere");
    b->bind.inject(held[0], "elsewhere");
    pump();
    EXPECT_EQ(b->dev.status(a->pub)->endpoint, "a2");
}

TEST_F(enginePair, CloseStopsEverythingAndUpAgainWorks) {
    establish();
    a->dev.close();
    EXPECT_FALSE(a->bind.isOpen());
    EXPECT_FALSE(a->dev.status(b->pub)->hasCurrent) << "session keys wiped on close";
    auto sent = a->bind.sent.size();
    advance(60s);
    EXPECT_EQ(a->bind.sent.size(), sent) << "no timers after close";
    ASSERT_TRUE(a->dev.up());
    send(*a, *b);
    EXPECT_EQ(b->tun.packets.size(), 2u);
}

}  // namespace
