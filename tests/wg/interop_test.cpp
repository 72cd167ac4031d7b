// Our engine, over the plain UDP transport, against wireguard-go in a network namespace: the
// handshake in both roles, pings through the tunnel both ways, and a rekey.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "interop_fixture.h"
#include "wg/messages.h"

namespace {

using namespace std::chrono_literals;
using namespace wgtest;

class interop : public interopFixture {};

TEST_F(interop, EngineInitiatesAndGetsPingReplies) {
    configureReference(false);
    pingReferenceFromEngine(1);
    ASSERT_TRUE(runUntil([&] { return echoRepliesFromReference() >= 1; })) << "no echo reply through the tunnel";
    EXPECT_EQ(logCount("sending handshake initiation"), 1u);
    EXPECT_EQ(logCount("handshake completed"), 1u);

    // Rekey: our session is the initiator's, so moving our clock past the rekey time makes the
    // next packet start a new handshake; traffic goes on across the switch.
    clockOffset += wg::rekeyAfterTime;
    pingReferenceFromEngine(2);
    ASSERT_TRUE(runUntil([&] { return echoRepliesFromReference() >= 2 && logCount("handshake completed") >= 2; }));
    EXPECT_GE(logCount("sending handshake initiation"), 2u);
    pingReferenceFromEngine(3);
    ASSERT_TRUE(runUntil([&] { return echoRepliesFromReference() >= 3; }));
    auto status = dev->status(base::x25519Public(refPriv).value()).value();
    EXPECT_TRUE(status.hasPrevious) << "the old session stays as previous";
}

TEST_F(interop, ReferenceInitiatesAndEngineAnswersPings) {
    configureReference(true);
    asio::ip::icmp::socket raw(io, asio::ip::icmp::v6());
    asio::ip::icmp::endpoint to(asio::ip::make_address_v6(ourAddress), 0);
    std::array<std::uint8_t, 12> request{128, 0, 0, 0, 0x77, 0x77, 0, 1, 'c', 'o', 'r', 'v'};
    std::size_t replies = 0;
    std::array<std::uint8_t, 1500> buf;
    asio::ip::icmp::endpoint from;
    std::function<void()> arm = [&] {
        raw.async_receive_from(asio::buffer(buf), from, [&](asio::error_code ec, std::size_t n) {
            if (ec) return;
            if (n >= 8 && buf[0] == 129 && buf[4] == 0x77 && buf[5] == 0x77) ++replies;
            arm();
        });
    };
    arm();
    for (std::uint8_t seq = 1; seq <= 3; ++seq) {
        request[7] = seq;
        raw.send_to(asio::buffer(request), to);  // the kernel fills in the ICMPv6 checksum
        ASSERT_TRUE(runUntil([&] { return replies >= seq; })) << "no reply to ping " << int(seq);
    }
    EXPECT_EQ(tun->echoRequestsAnswered, 3u);
    EXPECT_EQ(logCount("received handshake initiation"), 1u);
    EXPECT_EQ(logCount("sending handshake initiation"), 0u);
    auto text = dev->get();
    EXPECT_NE(text.find("endpoint=127.0.0.1:51820\n"), std::string::npos) << text;
    raw.close();
}

TEST_F(interop, CookieReplyUnderLoadThenMac2Accepted) {
    configureReference(false);
    pingReferenceFromEngine(1);
    ASSERT_TRUE(runUntil([&] { return echoRepliesFromReference() >= 1; }));
    std::vector<std::uint8_t> initiation;
    for (const auto& d : bind->sent)
        if (wg::classify(d) == wg::messageType::initiation) initiation = d;
    ASSERT_EQ(initiation.size(), wg::initiationSize);

    // Age our session to just short of the rekey time, so that a second later the next packet
    // starts a new handshake while the cookie taken now is still fresh.
    clockOffset += wg::rekeyAfterTime - 1s;

    // A burst of copies of our (valid, already used) initiation puts the reference under load; it
    // answers with cookie replies bound to that initiation's mac1, which our engine takes.
    auto to = bind->parseEndpoint("127.0.0.1:51820").value();
    std::vector<std::span<const std::uint8_t>> burst(4000, std::span<const std::uint8_t>(initiation));
    // Whether the reference falls behind depends on the machine; a busy one may need another burst.
    for (int attempt = 0; attempt < 3 && logCount("received cookie reply") == 0; ++attempt) {
        auto sent = asio::co_spawn(io, bind->inner.send(burst, to), asio::use_future);
        ASSERT_TRUE(runUntil([&] { return sent.wait_for(0s) == std::future_status::ready; }));
        ASSERT_TRUE(sent.get());
        runUntil([&] { return logCount("received cookie reply") >= 1; }, 5s);
    }
    ASSERT_GE(logCount("received cookie reply"), 1u) << "no cookie reply taken";

    // While the reference is still under load, a fresh initiation must carry a valid mac2.
    clockOffset += 1s;
    pingReferenceFromEngine(2);
    ASSERT_TRUE(runUntil([&] { return logCount("handshake completed") >= 2; }, 12s));
    std::vector<std::uint8_t> second;
    for (const auto& d : bind->sent)
        if (wg::classify(d) == wg::messageType::initiation && d != initiation) second = d;
    ASSERT_EQ(second.size(), wg::initiationSize);
    EXPECT_FALSE(std::all_of(second.end() - 16, second.end(), [](std::uint8_t b) { return b == 0; }))
        << "the new initiation carries mac2";
}

}  // namespace
