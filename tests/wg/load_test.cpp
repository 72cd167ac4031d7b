// A loaded responder: cookie replies instead of handshake work, the budget per source once a cookie
// is valid, and when the load signal starts and ends.
#include "engine_fixture.h"
#include "wg/source_limiter.h"

namespace {

using namespace wgtest;

// A pair with crafted peers at b and a limit on b's handshake work per second.
template <int bDhPerSecond>
class enginePairLoaded : public enginePairWith<[](const std::string& name, wg::deviceOptions& o) {
    // The lambda runs for each engine by name and touches b alone, so a keeps its normal limit and
    // only one side of the pair is loaded.
    if (name == "b") o.underLoadDhPerSecond = bDhPerSecond;
}> {
protected:
    std::vector<craftedPeer> crafted;
    void addCraftedPeers(std::size_t n) {
        // A failed ASSERT here returns from this helper only, so the calling test would go on with
        // fewer crafted peers than it asked for.
        for (std::size_t i = 0; i < n; ++i) {
            crafted.emplace_back(this->b->pub);
            // b has to know each crafted public key, since an initiation from an unknown peer gets
            // no response whatever the load.
            ASSERT_TRUE(this->b->dev.set("public_key=" + base::hexEncode(crafted.back().identity.publicKey) + "\n"));
        }
    }
    std::size_t received(const engine& e, wg::messageType t) const { return e.sentOfType(t); }
    // A generator holding the cookie that b gives to this source.
    wg::cookieGenerator cookieFor(const wg::endpointPtr& source) {
        // Sends b an initiation without mac2 from this source and feeds the cookie reply back into
        // the generator that made it. The same generator is needed because a cookie reply is bound
        // to the mac1 of the message it answers. Call addCraftedPeers first, as the probe comes
        // from the first crafted peer, and b must be under load or it sends no cookie.
        wg::cookieGenerator macs;
        macs.setKey(this->b->pub);
        auto probe = crafted.front().initiation(macs, this->clock);
        this->b->dev.receiveDatagram(probe, source);
        this->pump();
        std::vector<std::uint8_t> reply;
        // The list also holds what b sent earlier, replies to other sources included. Later
        // matches overwrite earlier ones, so the reply to this probe is the one kept.
        for (const auto& d : this->b->bind.sent)
            if (wg::classify(d) == wg::messageType::cookieReply) reply = d;
        EXPECT_TRUE(macs.consumeReply(wg::cookieReplyMessage::parse(reply).value(), this->clock));
        return macs;
    }
};

using enginePairUnderLoad = enginePairLoaded<0>;  // always under load

// Follows one packet through a refused handshake: b answers the first initiation with a cookie
// only, a stores the cookie and waits for its ordinary retry timer, and the second initiation
// proves the source address through mac2. The packet stays with a meanwhile and arrives once the
// session exists.
TEST_F(enginePairUnderLoad, CookieReplyThenRetryWithMac2) {
    send(*a, *b);
    EXPECT_EQ(b->sentOfType(wg::messageType::cookieReply), 1u);
    EXPECT_EQ(b->sentOfType(wg::messageType::response), 0u);
    EXPECT_TRUE(b->tun.packets.empty());
    EXPECT_TRUE(a->logged("received cookie reply"));
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 1u) << "a cookie does not trigger a resend";
    // The retry is due after the timeout plus a random jitter, so waiting out the largest jitter
    // makes it certain that the timer has fired.
    advance(wg::rekeyTimeout + wg::maxTimerJitter);
    EXPECT_EQ(a->sentOfType(wg::messageType::initiation), 2u);
    EXPECT_EQ(b->sentOfType(wg::messageType::response), 1u) << "the retry carries mac2 and is answered";
    EXPECT_EQ(b->tun.packets.size(), 1u);
    // The total is 148 + 176 = 324 bytes. Counting the refused initiation too would add a second
    // 148.
    EXPECT_EQ(b->dev.status(a->pub)->rxBytes, wg::initiationSize + 176u) << "the refused initiation is not counted";
}

using enginePairInitiatorUnderLoad = enginePairWith<[](const std::string& name, wg::deviceOptions& o) {
    // The mirror of the case above: a starts the handshake and is the loaded side, so the message
    // that gets refused is b's response.
    if (name == "a") o.underLoadDhPerSecond = 0;
}>;

// a does not consume the first response and so has no session for its packet. Its retry draws a
// second response from b, which by then holds a's cookie.
TEST_F(enginePairInitiatorUnderLoad, CookieReplyToAResponse) {
    send(*a, *b);
    EXPECT_EQ(b->sentOfType(wg::messageType::response), 1u);
    EXPECT_EQ(a->sentOfType(wg::messageType::cookieReply), 1u) << "the loaded initiator wants a cookie";
    EXPECT_TRUE(b->logged("received cookie reply"));
    EXPECT_TRUE(b->tun.packets.empty());
    advance(wg::rekeyTimeout + wg::maxTimerJitter);
    EXPECT_EQ(b->sentOfType(wg::messageType::response), 2u);
    EXPECT_EQ(a->sentOfType(wg::messageType::cookieReply), 1u) << "the second response carries mac2";
    EXPECT_EQ(b->tun.packets.size(), 1u);
}

TEST_F(enginePairUnderLoad, CookieRepliesWaitingForTheTransportAreBounded) {
    addCraftedPeers(1);
    // This generator never gets a cookie, so each copy of the initiation lacks a valid mac2 and
    // asks for another cookie reply.
    wg::cookieGenerator noCookie;
    noCookie.setKey(b->pub);
    auto bytes = crafted[0].initiation(noCookie, clock);
    // With sends held, the first reply sits inside the transport call and the later ones pile up
    // behind it in the queue.
    b->bind.holdSends(true);
    auto from = std::make_shared<wg::testing::memoryEndpoint>("x");
    for (int i = 0; i < 1000; ++i) {
        auto copy = bytes;
        b->dev.receiveDatagram(copy, from);
        // Pumping in each round lets the first reply leave the queue for the held call before the
        // rest arrive. That is where the extra one in the expected count comes from.
        pump();
    }
    b->bind.holdSends(false);
    pump();
    EXPECT_EQ(b->sentOfType(wg::messageType::cookieReply), wg::maxQueuedCookieReplies + 1)
        << "the one the transport held, then the queue's worth";
}

TEST_F(enginePairUnderLoad, BudgetPerSourceAddressOrPerEndpointWithoutOne) {
    addCraftedPeers(10);
    auto named = [](std::string name, const char* ip = nullptr) -> wg::endpointPtr {
        // Without an ip the endpoint carries a default address, which stands for a transport that
        // has none; the limiter then has to tell sources apart by endpoint.
        return std::make_shared<wg::testing::memoryEndpoint>(std::move(name), ip ? asio::ip::make_address(ip) : asio::ip::address{});
    };
    // Each row sends ten initiations at one instant. Where they all count as one source, the burst
    // of five is answered and the other five are not; where each has its own source, all ten are.
    struct row {
        const char* what;
        std::vector<wg::endpointPtr> sources;  // initiation i comes from sources[i % size]
        std::size_t answered;
    };
    std::vector<row> rows = {{"one endpoint without an address", {named("x")}, 5}, {"ten endpoints without one", {}, 10},
                             {"one address, ten ports", {}, 5},        {"one IPv6 address, ten ports", {}, 5},
                             {"ten addresses", {}, 10}};
    for (int i = 0; i < 10; ++i) {
        auto n = std::to_string(i);
        rows[1].sources.push_back(named("y" + n));
        rows[2].sources.push_back(named("192.0.2.1:100" + n, "192.0.2.1"));
        rows[3].sources.push_back(named("[2001:db8::1]:100" + n, "2001:db8::1"));
        rows[4].sources.push_back(named("192.0.2.2" + n + ":1000", ("192.0.2.2" + n).c_str()));
    }
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        advance(1s);  // past the per-peer flood limit, buckets refilled
        std::vector<wg::cookieGenerator> macs;
        // A cookie is valid only for the source it was given to, so each endpoint needs its own
        // generator. Without valid cookies b would answer with more cookie replies and the budget
        // would never be reached.
        for (const auto& s : r.sources) macs.push_back(cookieFor(s));
        // Sent messages add up over the rows, so only the difference from this point belongs to
        // the current row.
        auto before = received(*b, wg::messageType::response);
        // Each initiation comes from a different crafted peer, which keeps the limit per peer out
        // of the result. With one source the modulo picks index 0 ten times; with ten sources it
        // pairs peer i with source i.
        for (std::size_t i = 0; i < crafted.size(); ++i) {
            auto bytes = crafted[i].initiation(macs[i % macs.size()], clock);
            b->dev.receiveDatagram(bytes, r.sources[i % r.sources.size()]);
        }
        pump();
        EXPECT_EQ(received(*b, wg::messageType::response) - before, r.answered);
    }
}

// Drives the limiter with explicit times and one-byte source keys, so neither refill nor expiry
// depends on a real clock. The argument 3 caps the number of sources remembered.
TEST(SourceLimiter, BoundedAndForgetsIdleSourcesGradually) {
    wg::sourceLimiter limiter(3);
    wg::timePoint t{};
    auto src = [](std::uint8_t b) { return std::vector<std::uint8_t>{b}; };
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow(src(1), t));
    EXPECT_FALSE(limiter.allow(src(1), t)) << "the burst is spent";
    EXPECT_TRUE(limiter.allow(src(1), t + 50ms)) << "one token back after 1/20 s";
    // Eight new sources pass through a table of three. Each is allowed at once because a new
    // source starts with a full bucket, and source 1 is among those pushed out.
    for (std::uint8_t s = 2; s <= 9; ++s) EXPECT_TRUE(limiter.allow(src(s), t + 60ms));
    EXPECT_EQ(limiter.size(), 3u) << "the least recently seen make room";
    // Idle entries go two at a time as others arrive, without a sweep of the table.
    EXPECT_TRUE(limiter.allow(src(1), t + 2s));
    // Three idle entries, less the two dropped by this call, plus source 1 coming back, make two.
    EXPECT_EQ(limiter.size(), 2u);
    EXPECT_TRUE(limiter.allow(src(1), t + 2s));
    // One idle entry was left and this call drops it, so only source 1 remains.
    EXPECT_EQ(limiter.size(), 1u);
}

using enginePairLightLoad = enginePairLoaded<4>;  // one answered initiation reaches the mark

TEST_F(enginePairLightLoad, LoadIsWorkDoneNotMessagesSeen) {
    addCraftedPeers(1);
    send(*a, *b);  // b consumes and answers: four Diffie-Hellman operations reach the mark
    ASSERT_EQ(b->tun.packets.size(), 1u);
    // Keeps a's real initiation for replaying. It was made before any cookie existed, so it
    // carries no valid mac2.
    std::vector<std::uint8_t> old;
    for (const auto& d : a->bind.sent)
        if (wg::classify(d) == wg::messageType::initiation) old = d;
    // Copies of the old initiation keep coming; each gets a cookie reply, which costs no such work.
    for (int i = 0; i < 90; ++i) {
        // Ninety copies 10 ms apart cover 900 ms, which keeps messages arriving for nearly the
        // whole time that the load signal lasts.
        b->bind.inject(old, "a");
        advance(10ms);
    }
    EXPECT_EQ(b->sentOfType(wg::messageType::cookieReply), 90u);
    // The last work is now 900 + 200 = 1100 ms old, but the last copy only 210 ms. If refused
    // messages prolonged the load, the fresh initiation below would still get a cookie reply.
    advance(200ms);  // a second after the last work done
    wg::cookieGenerator noCookie;
    noCookie.setKey(b->pub);
    auto fresh = crafted[0].initiation(noCookie, clock);
    b->dev.receiveDatagram(fresh, std::make_shared<wg::testing::memoryEndpoint>("z"));
    pump();
    // One response went to a at the start and one goes to the crafted peer now, although its
    // initiation has no mac2.
    EXPECT_EQ(b->sentOfType(wg::messageType::response), 2u) << "answered, not sent a cookie";
}

}  // namespace
