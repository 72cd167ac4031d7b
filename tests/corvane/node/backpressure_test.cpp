// Two nodes joined by a relay stand-in that can stop reading one of them: while the relay takes
// nothing from the sender, the sender waits (its engine queue stays bounded); once the relay reads
// again every byte the engine counted as sent reaches the relay and the transfer completes.
#include <gtest/gtest.h>

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
// clang-format on
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/crypto.h"
#include "corvane/node/node.h"
#include "corvane/node/node_fixture.h"
#include "corvane/relay/frame.h"
#include "netstack/tnet.h"
#include "wg/device.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;

// Forwards frames between the nodes it accepted, by key; reading from a node can be paused.
class pausableRelay {
public:
    explicit pausableRelay(asio::io_context& io) : io_(io), listener_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        asio::co_spawn(io, acceptLoop(), asio::detached);
    }
    ~pausableRelay() {
        for (auto& [k, s] : conns_) {
            asio::error_code ignored;
            s->close(ignored);
        }
    }

    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(listener_.local_endpoint().port()); }
    void pause(const key& k) { paused_[k] = true; }
    void resume(const key& k) {
        paused_[k] = false;
        resumed_.cancel();
    }
    std::map<key, std::size_t> dataBytesFrom;

private:
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [ec, s] = co_await listener_.async_accept(as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto conn = std::make_shared<asio::ip::tcp::socket>(std::move(s));
            // A small receive buffer, so a paused reader pushes back on the node quickly.
            conn->set_option(asio::socket_base::receive_buffer_size(16 * 1024));
            conn->set_option(asio::ip::tcp::no_delay(true));  // frames leave at once, as the relay's do
            asio::co_spawn(io_, serve(conn), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::socket> conn) {
        key k;
        auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(k.bytes), as_tuple(asio::use_awaitable));
        if (ec) co_return;
        conns_[k] = conn;
        for (;;) {
            while (paused_[k]) {
                resumed_.expires_at(asio::steady_timer::time_point::max());
                co_await resumed_.async_wait(as_tuple(asio::use_awaitable));
            }
            auto f = co_await readFrame(*conn);
            if (!f) co_return;
            if (f->type == frameData) dataBytesFrom[k] += f->payload.size();
            auto to = conns_.find(f->peer);
            if (to == conns_.end()) continue;
            auto written = co_await writeFrame(*to->second, f->type, k, f->payload);
            if (!written) co_return;
        }
    }

    asio::io_context& io_;
    asio::ip::tcp::acceptor listener_;
    std::map<key, std::shared_ptr<asio::ip::tcp::socket>> conns_;
    std::map<key, bool> paused_;
    asio::steady_timer resumed_{io_};
};

class backpressureTest : public testing::Test {
protected:
    ~backpressureTest() override {
        for (auto* n : {&a, &b}) {
            if (!*n) continue;
            nodetest::shutDown(io, **n);
        }
    }

    std::unique_ptr<node> build() {
        nodeOptions o;
        o.fatal = [](std::string_view line) { ADD_FAILURE() << line; };
        o.log = [](std::string_view) {};
        o.localAddrs = [](std::uint16_t) { return std::vector<udpEndpoint>{}; };  // no direct path here
        auto out = finish(io, newNode(relay.address(), std::nullopt, 0, false, std::move(o)), 5s);
        if (!out || !*out) return nullptr;
        return std::move(**out);
    }

    template <class Pred>
    bool runUntil(Pred pred, std::chrono::milliseconds limit) {
        return ::runUntil(io, pred, limit);
    }

    asio::io_context io;
    pausableRelay relay{io};
    std::unique_ptr<node> a, b;
};

TEST_F(backpressureTest, ASlowRelayHoldsTheSenderBackWithoutLosingADatagram) {
    a = build();
    b = build();
    ASSERT_TRUE(a && b);
    key psk{base::randomKey()};
    a->start();
    b->start();
    ASSERT_TRUE(a->addPeer(b->pub(), psk));
    ASSERT_TRUE(b->addPeer(a->pub(), psk));

    auto listener = b->tnet().listenTcp(b->ip(), 5);
    ASSERT_TRUE(listener);
    std::size_t received = 0;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto conn = co_await listener->accept();
            if (!conn) co_return;
            std::vector<std::uint8_t> buf(65536);
            for (;;) {
                auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                if (ec) break;
                received += n;
            }
            ended = true;
        },
        asio::detached);
    auto dialed = finish(io, a->tnet().dialTcp(b->ip(), 5, 10000ms), 10s);
    ASSERT_TRUE(dialed);
    ASSERT_TRUE(*dialed);
    auto& conn = **dialed;

    constexpr std::size_t total = 4 << 20;  // far beyond every buffer on the way, yet quick under sanitizers
    bool written = false;
    std::vector<std::uint8_t> data(total, 0x42);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [ec, n] = co_await asio::async_write(conn, asio::buffer(data), as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
            conn.shutdownSend();
            written = true;
        },
        asio::detached);
    ASSERT_TRUE(runUntil([&] { return received > 0; }, 10s));

    relay.pause(a->pub());
    // The relay connection fills and sendWG waits on it; the engine and the stack hold what follows.
    auto queued = [&] { return a->dev().status(b->pub().bytes)->queued; };
    std::size_t most = 0;
    runUntil([&] {
        most = std::max(most, queued());
        return false;
    }, 2s);
    EXPECT_LE(most, wg::outboundHardCap / 2) << "the stack kept emitting past the engine's mark";
    EXPECT_LT(received, total);
    relay.resume(a->pub());
    ASSERT_TRUE(runUntil([&] { return ended; }, 120s)) << received << " of " << total;
    EXPECT_TRUE(written);
    EXPECT_EQ(received, total);
    // Every byte the engine counts as sent to B reaches the relay in a frame (the last frames may
    // still be on their way when B has read everything).
    ASSERT_TRUE(a->dev().status(b->pub().bytes));
    runUntil([&] { return queued() == 0; }, 10s);
    EXPECT_EQ(queued(), 0u);
    runUntil([&] { return relay.dataBytesFrom[a->pub()] == a->dev().status(b->pub().bytes)->txBytes; }, 5s);
    EXPECT_EQ(relay.dataBytesFrom[a->pub()], a->dev().status(b->pub().bytes)->txBytes);
}

}  // namespace
}  // namespace corvane
