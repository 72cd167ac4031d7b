// Two nodes built with the secure login (CORVANE_SECURE_RELAY=1) against the secure relay loop in
// this process: no hello follows the login, and a TCP transfer between them crosses the TLS relay
// in both directions without losing a byte (no direct path is offered, so every datagram is relayed).
#include "secure_fixture.h"

#include <list>

#include "corvane/node/node.h"
#include "corvane/node/node_fixture.h"
#include "netstack/tnet.h"

namespace corvane {
namespace {

class secureNodeTest : public secureFixture {
protected:
    secureNodeTest() {
        ::setenv("CORVANE_SECURE_RELAY", "1", 1);
        startRelay(secureAuthorizeInterval("http://127.0.0.1:1", recheckInterval, scriptedCheck()), base::systemClock());
    }
    ~secureNodeTest() override {
        for (auto* n : {&a_, &b_})
            if (*n) nodetest::shutDown(io_, **n);
        ::unsetenv("CORVANE_SECURE_RELAY");
    }

    std::unique_ptr<node> build() {
        nodeOptions o;
        o.fatal = [](std::string_view line) { ADD_FAILURE() << line; };
        o.log = [](std::string_view) {};
        o.localAddrs = [](std::uint16_t) { return std::vector<udpEndpoint>{}; };
        auto built = run(newNode(address_, std::nullopt, 0, false, std::move(o)));
        if (!built) {
            ADD_FAILURE() << built.error().message();
            return nullptr;
        }
        return std::move(*built);
    }

    std::unique_ptr<node> a_, b_;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + i / 251);
    return v;
}

TEST_F(secureNodeTest, TcpThroughTheTlsRelayBothWays) {
    a_ = build();
    b_ = build();
    ASSERT_TRUE(a_ && b_);
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_EQ(asked_[0].pub, a_->pub().string());
    EXPECT_EQ(asked_[0].token, "session-token");
    key psk{base::randomKey()};
    a_->start();
    b_->start();
    ASSERT_TRUE(a_->addPeer(b_->pub(), psk));
    ASSERT_TRUE(b_->addPeer(a_->pub(), psk));

    constexpr std::size_t size = 1 << 20;
    const auto up = pattern(size, 1), down = pattern(size / 2, 2);
    std::vector<std::uint8_t> gotUp, gotDown;
    int ended = 0;
    std::list<netstack::tcpConn> conns;  // both ends stay open until the test is over
    auto listener = b_->tnet().listenTcp(b_->ip(), 9);
    ASSERT_TRUE(listener);
    // Writes `out` and half-closes while reading `conn` to its end.
    auto exchange = [&](netstack::tcpConn& conn, const std::vector<std::uint8_t>& out,
                        std::vector<std::uint8_t>& in) -> asio::awaitable<void> {
        auto wrote = std::make_shared<bool>(false);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, [&conn, &out, wrote]() -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_write(conn, asio::buffer(out), as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
            conn.shutdownSend();
            *wrote = true;
        }, asio::detached);
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
            auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
            if (ec) break;
            in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
        while (!*wrote) co_await base::systemClock().sleepFor(5ms);
        ++ended;
    };
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        auto conn = co_await listener->accept();
        if (conn) co_await exchange(conns.emplace_back(std::move(*conn)), down, gotUp);
    }, asio::detached);
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
        auto conn = co_await a_->tnet().dialTcp(b_->ip(), 9, 10000ms);
        EXPECT_TRUE(conn) << conn.error().message();
        if (conn) co_await exchange(conns.emplace_back(std::move(*conn)), up, gotDown);
    }, asio::detached);
    ASSERT_TRUE(runUntil([&] { return ended == 2; }, 60s)) << gotUp.size() << " and " << gotDown.size();
    EXPECT_TRUE(gotUp == up) << gotUp.size();
    EXPECT_TRUE(gotDown == down) << gotDown.size();
    EXPECT_FALSE(a_->table().peers.at(b_->pub()).direct);  // all of it went by the relay
}

}  // namespace
}  // namespace corvane
