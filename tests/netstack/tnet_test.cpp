// The Asio face: two stacks on one io_context joined by posted packets; dial, accept, copy, half-close,
// refused and timed-out dials, and cancellation of a pending read.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "netstack/core.h"
#include "netstack/stack.h"
#include "netstack/testing/memory_link.h"
#include "netstack/tnet.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using testing::testAddress;
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

struct stackPair {
    asio::io_context io;
    stack a{io.get_executor(), options(1)};
    stack b{io.get_executor(), options(2)};

    static stackOptions options(std::uint8_t last) {
        stackOptions o;
        o.addresses = {testAddress(last)};
        return o;
    }
    bool dropAll = false;

    stackPair() {
        auto wire = [this](stack& to) {
            return [this, &to](std::span<const std::uint8_t> packet) {
                if (dropAll) return;
                asio::post(io, [&to, bytes = std::vector<std::uint8_t>(packet.begin(), packet.end())] {
                    to.input(bytes);
                });
            };
        };
        a.setOutput(wire(b));
        b.setOutput(wire(a));
    }

    template <class F>
    void run(F&& body) {
        bool finished = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await body();
            finished = true;
        }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
        // Connections linger in TIME-WAIT afterwards; stop as soon as the body is done.
        auto end = std::chrono::steady_clock::now() + 20s;
        while (!finished && std::chrono::steady_clock::now() < end) io.run_one_for(100ms);
        EXPECT_TRUE(finished);
    }
};

TEST(tnet, dialAcceptEchoAndHalfCloseBothWays) {
    stackPair p;
    p.run([&]() -> asio::awaitable<void> {
        auto listener = p.b.net().listenTcp(testAddress(2), 7);
        EXPECT_TRUE(listener.has_value());
        // Server: read everything until the client's FIN, then answer with the byte count and close.
        asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
            auto conn = co_await listener->accept();
            EXPECT_TRUE(conn.has_value());
            std::vector<std::uint8_t> buffer(4096);
            std::size_t total = 0;
            for (;;) {
                auto [ec, n] = co_await conn->async_read_some(asio::buffer(buffer), asTuple);
                total += n;
                if (ec) {
                    EXPECT_EQ(ec, asio::error::eof);
                    break;
                }
            }
            // Writing after the peer's FIN still works.
            std::string reply = std::to_string(total);
            auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(reply), asTuple);
            EXPECT_FALSE(ec);
            EXPECT_EQ(n, reply.size());
            conn->shutdownSend();
        }, asio::detached);  // failures surface through the EXPECTs

        auto conn = co_await p.a.net().dialTcp(testAddress(2), 7, 2000ms);
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message());
        if (!conn) co_return;
        EXPECT_EQ(conn->remoteEndpoint().second, 7);
        std::vector<std::uint8_t> data(3'000'000, 0x5a);
        auto [wec, written] = co_await asio::async_write(*conn, asio::buffer(data), asTuple);
        EXPECT_FALSE(wec);
        EXPECT_EQ(written, data.size());
        conn->shutdownSend();
        std::string reply(32, '\0');
        auto [rec, got] = co_await asio::async_read(*conn, asio::buffer(reply), asTuple);
        EXPECT_EQ(rec, asio::error::eof);
        EXPECT_EQ(reply.substr(0, got), "3000000");
    });
}

TEST(tnet, dialToClosedPortIsRefused) {
    stackPair p;
    p.run([&]() -> asio::awaitable<void> {
        auto conn = co_await p.a.net().dialTcp(testAddress(2), 9, 2000ms);
        EXPECT_FALSE(conn.has_value());
        if (!conn) {
            EXPECT_EQ(conn.error().message(), "connection refused");
        }
    });
}

TEST(tnet, dialWithoutAnswerTimesOut) {
    stackPair p;
    p.dropAll = true;
    p.run([&]() -> asio::awaitable<void> {
        auto start = std::chrono::steady_clock::now();
        auto conn = co_await p.a.net().dialTcp(testAddress(2), 9, 300ms);
        EXPECT_FALSE(conn.has_value());
        if (!conn) {
            EXPECT_EQ(conn.error().message(), "i/o timeout");
        }
        EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
        EXPECT_EQ(p.a.core().connectionCount(), 0u);
    });
}

TEST(tnet, pendingReadCanBeCancelledByATimer) {
    stackPair p;
    p.run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto listener = p.b.net().listenTcp(testAddress(2), 7);
        asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
            auto conn = co_await listener->accept();
            asio::steady_timer hold(p.io, 1s);
            co_await hold.async_wait(asTuple);
        }, asio::detached);  // keeps the server side open and silent
        auto conn = co_await p.a.net().dialTcp(testAddress(2), 7, 2000ms);
        EXPECT_TRUE(conn.has_value());
        if (!conn) co_return;
        std::array<std::uint8_t, 16> buffer{};
        asio::steady_timer timer(p.io, 50ms);
        auto result = co_await (conn->async_read_some(asio::buffer(buffer), asTuple) || timer.async_wait(asTuple));
        EXPECT_EQ(result.index(), 1u);
    });
}

TEST(tnet, destroyingTheStackFailsPendingOperations) {
    asio::io_context io;
    auto server = std::make_unique<stack>(io.get_executor(), stackPair::options(2));
    auto listener = server->net().listenTcp(testAddress(2), 7);
    ASSERT_TRUE(listener.has_value());
    bool acceptEnded = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await listener->accept();
        EXPECT_FALSE(conn.has_value());
        acceptEnded = true;
    }, asio::detached);  // the outcome is checked through acceptEnded
    asio::post(io, [&] { server.reset(); });
    io.run_for(2s);
    EXPECT_TRUE(acceptEnded);
}

}  // namespace
}  // namespace netstack
