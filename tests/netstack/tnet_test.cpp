// The Asio face: two stacks on one io_context joined by posted packets; dial, accept, copy, half-close,
// refused and timed-out dials, and cancellation of a pending read.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>

#include <deque>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "netstack/checksum.h"
#include "netstack/core.h"
#include "netstack/stack.h"
#include "netstack/testing/memory_link.h"
#include "netstack/tnet.h"
#include "testing/loop.h"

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
    bool stripPush = false;  // segments arrive without PSH, as from a sender that never pushes

    stackPair() {
        auto wire = [this](stack& to) {
            return [this, &to](std::span<const std::uint8_t> packet) {
                if (dropAll) return;
                std::vector<std::uint8_t> bytes(packet.begin(), packet.end());
                if (stripPush) clearPush(bytes);
                asio::post(io, [&to, bytes = std::move(bytes)] { to.input(bytes); });
            };
        };
        a.setOutput(testing::eachPacket(wire(b)));
        b.setOutput(testing::eachPacket(wire(a)));
    }

    static void clearPush(std::vector<std::uint8_t>& packet) {
        constexpr std::size_t tcpAt = 40, flagsAt = tcpAt + 13, checksumAt = tcpAt + 16;
        constexpr std::uint8_t psh = 0x08;
        if (packet.size() < tcpAt + 20 || packet[6] != 6 || !(packet[flagsAt] & psh)) return;
        packet[flagsAt] &= static_cast<std::uint8_t>(~psh);
        ipv6Address source, destination;
        std::copy_n(packet.begin() + 8, 16, source.begin());
        std::copy_n(packet.begin() + 24, 16, destination.begin());
        packet[checksumAt] = packet[checksumAt + 1] = 0;
        auto tcp = std::span(packet).subspan(tcpAt);
        storeChecksum(&packet[checksumAt], upperLayerChecksum(source, destination, 6, tcp));
    }

    template <class F>
    void run(F&& body) {
        // Connections linger in TIME-WAIT afterwards; stop as soon as the body is done.
        EXPECT_TRUE(finish(io, body()));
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

TEST(tnet, unpushedDataReachesAWaitingReaderOnceTheGatheringEnds) {
    // The reader asks for more than arrives and nothing is pushed: it waits for more, but only until the
    // gathering's limit, when the connection must wake it with what is there.
    stackPair p;
    p.stripPush = true;
    p.run([&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto listener = p.b.net().listenTcp(testAddress(2), 7);
        auto conn = co_await p.a.net().dialTcp(testAddress(2), 7, 2000ms);
        auto server = co_await listener->accept();
        EXPECT_TRUE(conn.has_value() && server.has_value());
        if (!conn || !server) co_return;
        std::array<std::uint8_t, 1000> sent{};
        sent.fill(0x5a);
        auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(sent), asTuple);
        EXPECT_FALSE(wec);
        std::vector<std::uint8_t> buffer(64 * 1024);
        asio::steady_timer timer(p.io, 5s);
        auto result = co_await (server->async_read_some(asio::buffer(buffer), asTuple) || timer.async_wait(asTuple));
        EXPECT_EQ(result.index(), 0u) << "the reader was never woken";
        if (result.index() != 0) co_return;
        auto [rec, rn] = std::get<0>(result);
        EXPECT_FALSE(rec);
        EXPECT_EQ(rn, sent.size());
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

TEST(tnet, acceptsWaitTogetherAndDialsTakeAnyCompletionToken) {
    stackPair p;
    auto listener = p.b.net().listenTcp(testAddress(2), 7);
    ASSERT_TRUE(listener.has_value());
    // Three accepts wait at once: the first is cancelled, the other two are served in order.
    std::vector<std::string> outcomes;
    asio::cancellation_signal cancelFirst;
    listener->accept(asio::bind_cancellation_slot(cancelFirst.slot(), [&](base::result<tcpConn> c) {
        outcomes.push_back(c ? "conn" : c.error().message());
    }));
    std::vector<tcpConn> accepted;
    for (int i = 0; i < 2; ++i) {
        listener->accept([&](base::result<tcpConn> c) {
            outcomes.push_back(c ? "conn" : c.error().message());
            if (c) accepted.push_back(std::move(*c));
        });
    }
    p.io.poll();
    cancelFirst.emit(asio::cancellation_type::terminal);
    std::vector<tcpConn> dialled;
    for (int i = 0; i < 2; ++i) {
        p.a.net().dialTcp(testAddress(2), 7, 2000ms, [&](base::result<tcpConn> c) {
            EXPECT_TRUE(c.has_value());
            if (c) dialled.push_back(std::move(*c));
        });
    }
    runUntil(p.io, [&] { return accepted.size() >= 2; });
    EXPECT_EQ(outcomes, (std::vector<std::string>{"operation canceled", "conn", "conn"}));
    EXPECT_EQ(dialled.size(), 2u);
    // A deferred dial starts only when launched.
    auto deferred = p.a.net().dialTcp(testAddress(2), 9, 2000ms, asio::experimental::deferred);
    std::optional<std::string> refused;
    std::move(deferred)([&](base::result<tcpConn> c) { refused = c ? "conn" : c.error().message(); });
    runUntil(p.io, [&] { return refused.has_value(); });
    EXPECT_EQ(refused, "connection refused");
}

TEST(tnet, connectionOptionsReachTheConnection) {
    stackPair p;
    tcpConnOptions small;
    small.receiveBufferMax = 32 * 1024;
    small.noDelay = false;
    small.congestion = congestionControl::cubic;
    auto listener = p.b.net().listenTcp(testAddress(2), 7, small);
    ASSERT_TRUE(listener.has_value());
    p.run([&]() -> asio::awaitable<void> {
        auto dialled = co_await p.a.net().dialTcp(testAddress(2), 7, 2000ms, small);
        auto accepted = co_await listener->accept();
        EXPECT_TRUE(dialled && accepted);
        if (!dialled || !accepted) co_return;
        for (auto [core, conn] : {std::pair{&p.a.core(), &*dialled}, std::pair{&p.b.core(), &*accepted}}) {
            auto c = core->find(conn->localEndpoint(), conn->remoteEndpoint());
            EXPECT_TRUE(c);
            if (!c) continue;
            EXPECT_EQ(c->config().receiveBufferMax, 32u * 1024);
            EXPECT_FALSE(c->config().noDelay);
            EXPECT_EQ(c->config().congestion, congestionControl::cubic);
        }
        dialled->setNoDelay(true);
        auto c = p.a.core().find(dialled->localEndpoint(), dialled->remoteEndpoint());
        EXPECT_TRUE(c && c->config().noDelay);
    });
}

TEST(tnet, operationsStartedOnAnotherThreadRunOnTheStacksLoop) {
    stackPair p;
    auto work = asio::make_work_guard(p.io);
    std::thread loop([&] { p.io.run(); });
    asio::post(p.io, asio::use_future).get();  // the loop is running
    auto listener = p.b.net().listenTcp(testAddress(2), 7);
    ASSERT_TRUE(listener.has_value());
    auto acceptance = listener->accept(asio::use_future);
    auto dialling = p.a.net().dialTcp(testAddress(2), 7, 5000ms, asio::use_future);
    auto client = dialling.get();
    auto server = acceptance.get();
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(server.has_value());
    std::vector<std::uint8_t> data(500'000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    auto writing = asio::async_write(*client, asio::buffer(data), asio::use_future);
    std::vector<std::uint8_t> got(data.size());
    auto reading = asio::async_read(*server, asio::buffer(got), asio::use_future);
    EXPECT_EQ(writing.get(), data.size());
    EXPECT_EQ(reading.get(), data.size());
    EXPECT_EQ(got, data);
    client->close();
    server->close();
    listener->close();
    asio::post(p.io, asio::use_future).get();
    work.reset();
    p.io.stop();
    loop.join();
}

TEST(tnet, closeAndWaitEndsWhenTheEndIsAcknowledgedAndFailsWhenDataStopsMoving) {
    // rows: whether the path goes dark right after the write, and what the close must report
    struct row {
        bool dark;
        std::string result;
    } rows[] = {{false, ""}, {true, "no progress delivering the last 3 bytes"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dark ? "dark path" : "open path");
        stackPair p;
        std::optional<base::status> closed;
        p.run([&]() -> asio::awaitable<void> {
            auto listener = p.b.net().listenTcp(testAddress(2), 7);
            auto dialed = co_await p.a.net().dialTcp(testAddress(2), 7, 2000ms);
            auto accepted = co_await listener->accept();
            EXPECT_TRUE(dialed && accepted);
            if (!dialed || !accepted) co_return;
            p.dropAll = r.dark;
            co_await asio::async_write(*dialed, asio::buffer(std::string_view("abc")), asTuple);
            closed = co_await dialed->closeAndWait(300ms);
            EXPECT_FALSE(dialed->isOpen());
        });
        ASSERT_TRUE(closed);
        EXPECT_EQ(*closed ? "" : closed->error().message(), r.result);
    }
}

TEST(tnet, aFullDeviceHoldsTheStackBackWithoutLosingAByte) {
    // The sender's device takes a few packets per loop turn and says "full" beyond a small queue; it asks
    // for more once it has drained. Nothing is dropped on the way.
    asio::io_context io;
    stack a{io.get_executor(), stackPair::options(1)};
    stack b{io.get_executor(), stackPair::options(2)};
    std::deque<std::vector<std::uint8_t>> queue;
    bool full = false;
    std::size_t refusals = 0;
    std::size_t whileFull = 0;  // hand-overs after "full" and before resumeOutput()
    std::function<void()> drain = [&] {
        for (int i = 0; i < 2 && !queue.empty(); ++i) {
            b.input(queue.front());
            queue.pop_front();
        }
        if (full && queue.size() < 4) {
            full = false;
            a.resumeOutput();
        }
        if (!queue.empty()) asio::post(io, drain);
    };
    a.setOutput([&](std::span<const std::span<const std::uint8_t>> packets) {
        whileFull += full ? 1 : 0;
        for (auto packet : packets) queue.emplace_back(packet.begin(), packet.end());
        if (queue.size() == packets.size()) asio::post(io, drain);
        full = queue.size() > 16;
        refusals += full ? 1 : 0;
        return !full;
    });
    b.setOutput(testing::eachPacket([&](std::span<const std::uint8_t> packet) {
        asio::post(io, [&a, bytes = std::vector<std::uint8_t>(packet.begin(), packet.end())] { a.input(bytes); });
    }));
    auto listener = b.net().listenTcp(testAddress(2), 7);
    std::vector<std::uint8_t> data(4'000'000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    std::vector<std::uint8_t> got(data.size());
    std::size_t received = 0;
    std::shared_ptr<connection> sender;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await listener->accept();
        auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(got), asTuple);
        received = n;
    }, asio::detached);  // checked through `received`
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto conn = co_await a.net().dialTcp(testAddress(2), 7, 2000ms);
        if (!conn) co_return;
        sender = a.core().find(conn->localEndpoint(), conn->remoteEndpoint());
        co_await asio::async_write(*conn, asio::buffer(data), asTuple);
        asio::steady_timer linger(io, 2s);
        co_await linger.async_wait(asTuple);
    }, asio::detached);  // checked through `received`
    runUntil(io, [&] { return received >= data.size(); });
    EXPECT_EQ(received, data.size());
    EXPECT_TRUE(got == data);
    EXPECT_GT(refusals, 0u);
    EXPECT_EQ(whileFull, 0u);
    ASSERT_TRUE(sender);
    EXPECT_EQ(sender->stats().bytesRetransmitted, 0u);
}

}  // namespace
}  // namespace netstack
