// Two real nodes in this process and the relay binary on loopback: the WireGuard handshake and a
// TCP connection over the stacks go through the relay first, move to a direct UDP path after
// punching, fall back to the relay when the direct path is cut, and return when it heals, with
// every byte of the open connection delivered in order.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
// clang-format on
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "corvane/node/node.h"
#include "corvane/node/node_fixture.h"
#include "netstack/tnet.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using corvane::key;
using steady = std::chrono::steady_clock;
using e2e::freePort;

struct pathEvent {
    steady::time_point at;
    std::string path;
};

// One node and what it reported.
struct side {
    std::unique_ptr<corvane::node> n;
    std::vector<pathEvent> changes;  // path texts, only when they differ from the last one
    std::vector<std::string> fatals;

    [[nodiscard]] std::string path() const { return changes.empty() ? "" : changes.back().path; }
};

// A byte stream whose every byte is known from its position, to check order and completeness.
std::uint8_t patternAt(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 11); }

class nodePathsTest : public testing::Test {
protected:
    ~nodePathsTest() override {
        for (auto* s : {&a, &b}) {
            if (!s->n) continue;
            corvane::nodetest::shutDown(io, *s->n);
            s->n.reset();
        }
    }

    // Starts the relay and two nodes that know each other as peers.
    void startPair() {
        auto port = freePort();
        relayAddr = "127.0.0.1:" + std::to_string(port);
        relay.emplace(std::vector<std::string>{e2e::binary(), "relay", "-listen", relayAddr});
        auto line = relay->readErrLine(5s);
        ASSERT_TRUE(line && line->starts_with("relay listening on")) << line.value_or("(nothing)");
        for (auto* s : {&a, &b}) {
            corvane::nodeOptions o;
            o.fatal = [s](std::string_view l) { s->fatals.emplace_back(l); };
            o.log = [](std::string_view) {};
            auto built = finish(io, corvane::newNode(relayAddr, std::nullopt, 0, false, std::move(o)), 10s);
            ASSERT_TRUE(built);
            ASSERT_TRUE(*built) << (*built).error().message();
            s->n = std::move(**built);
            s->n->onPath = [s](std::string_view p) {
                if (s->path() != p) s->changes.push_back({steady::now(), std::string(p)});
            };
        }
        key psk{base::randomKey()};
        ASSERT_TRUE(a.n->addPeer(b.n->pub(), psk));
        ASSERT_TRUE(b.n->addPeer(a.n->pub(), psk));
        a.n->start();
        b.n->start();
    }

    // B accepts one connection on its tunnel port and checks every byte it reads; A dials it.
    void openStream() {
        auto listener = b.n->tnet().listenTcp(b.n->ip(), 7);
        ASSERT_TRUE(listener) << listener.error().message();
        bListener = std::move(*listener);
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                auto conn = co_await bListener.accept();
                if (!conn) co_return;
                std::vector<std::uint8_t> buf(65536);
                for (;;) {
                    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                    if (ec) break;
                    for (std::size_t i = 0; i < n; ++i)
                        if (buf[i] != patternAt(received + i)) ++corrupt;
                    received += n;
                }
                readerDone = true;
            },
            asio::detached);
        auto dialed = finish(io, a.n->tnet().dialTcp(b.n->ip(), 7, 10000ms), 15s);
        ASSERT_TRUE(dialed);
        ASSERT_TRUE(*dialed) << (*dialed).error().message();
        stream = std::move(**dialed);
    }

    // Writes the next `n` pattern bytes on A's side of the stream.
    void write(std::size_t n) {
        ASSERT_TRUE(finish(io, writeNext(n), 60s));
    }

    asio::awaitable<void> writeNext(std::size_t n) {
        std::vector<std::uint8_t> chunk(n);
        for (std::size_t i = 0; i < n; ++i) chunk[i] = patternAt(sent + i);
        auto [ec, w] = co_await asio::async_write(stream, asio::buffer(chunk), as_tuple(asio::use_awaitable));
        sent += w;
        if (ec) writeError = ec.message();
    }

    // Keeps writing a little every 50 ms until the condition holds or time runs out.
    template <class Pred>
    bool trickleUntil(Pred pred, std::chrono::milliseconds limit) {
        auto end = steady::now() + limit;
        while (!pred()) {
            if (steady::now() > end) return false;
            write(4096);
            runFor(io, 50ms);
        }
        return true;
    }

    template <class Pred>
    bool runUntil(Pred pred, std::chrono::milliseconds limit) {
        return ::runUntil(io, pred, limit);
    }

    bool bothOn(const char* path) { return a.path() == path && b.path() == path; }

    void expectEverythingArrived() {
        stream.shutdownSend();
        ASSERT_TRUE(runUntil([&] { return received == sent; }, 30s)) << received << " of " << sent;
        EXPECT_EQ(corrupt, 0u);
        EXPECT_EQ(writeError, "");
        EXPECT_TRUE(a.fatals.empty() && b.fatals.empty());
    }

    asio::io_context io;
    std::optional<e2e::childProcess> relay;
    std::string relayAddr;
    side a, b;
    netstack::tcpListener bListener;
    netstack::tcpConn stream;
    std::size_t sent = 0, received = 0, corrupt = 0;
    bool readerDone = false;
    std::string writeError;
};

TEST_F(nodePathsTest, RelayFirstThenDirectAfterPunching) {
    startPair();
    openStream();
    write(256 * 1024);
    // Nothing was punched yet: the handshake and the first data went by the relay.
    ASSERT_FALSE(a.changes.empty());
    EXPECT_EQ(a.changes.front().path, "relay");
    ASSERT_TRUE(trickleUntil([&] { return bothOn("direct"); }, 20s))
        << "paths: " << a.path() << " / " << b.path();
    write(1 << 20);
    expectEverythingArrived();
}

// Runs the test in a network namespace of its own, with nft to cut one node's UDP traffic.
class nodePathsCutTest : public nodePathsTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace and nft rules cut the direct path";
        if (std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs nft (package nftables)";
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) failed";
        ASSERT_EQ(std::system("ip link set lo up"), 0);
    }

    // Drops every UDP datagram between the two nodes' sockets, both ways.
    void cut() {
        auto pa = std::to_string(a.n->udpPort()), pb = std::to_string(b.n->udpPort());
        std::string rules = "nft add table inet nodecut && "
                            "nft add chain inet nodecut out '{ type filter hook output priority 0; }' && "
                            "nft add rule inet nodecut out udp sport " + pa + " udp dport " + pb + " drop && "
                            "nft add rule inet nodecut out udp sport " + pb + " udp dport " + pa + " drop";
        ASSERT_EQ(std::system(rules.c_str()), 0);
    }
    void heal() { ASSERT_EQ(std::system("nft delete table inet nodecut"), 0); }
};

TEST_F(nodePathsCutTest, FallsBackToTheRelayAndReturnsWithoutLosingAByte) {
    startPair();
    openStream();
    ASSERT_TRUE(trickleUntil([&] { return bothOn("direct"); }, 25s)) << "paths: " << a.path() << " / " << b.path();
    write(512 * 1024);

    cut();
    auto cutAt = steady::now();
    std::size_t changesA = a.changes.size(), changesB = b.changes.size();
    ASSERT_TRUE(trickleUntil([&] { return bothOn("relay"); }, 25s)) << "paths: " << a.path() << " / " << b.path();
    ASSERT_GT(a.changes.size(), changesA);
    ASSERT_GT(b.changes.size(), changesB);
    for (auto* s : {&a, &b}) {
        auto after = std::chrono::duration<double>(s->changes.back().at - cutAt).count();
        RecordProperty(s == &a ? "fallbackSecondsA" : "fallbackSecondsB", std::to_string(after));
        // More than 15 s after the last pong, which came at most one keep-alive round (5 or 6 s)
        // before the cut; a second of slack for ticks on a loaded machine.
        EXPECT_GT(after, 9.0);
        EXPECT_LT(after, 17.5);
    }
    write(512 * 1024);  // flows by the relay now

    heal();
    ASSERT_TRUE(trickleUntil([&] { return bothOn("direct"); }, 25s)) << "paths: " << a.path() << " / " << b.path();
    write(512 * 1024);
    expectEverythingArrived();
}

}  // namespace
