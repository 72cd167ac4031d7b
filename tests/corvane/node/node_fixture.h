// A node under test, built against a relay stand-in (a loopback TCP listener that takes the hello
// and then reads and writes frames, and a UDP socket on the same port) and driven by a manual
// clock, with peers that exist only as UDP sockets and keys.
#pragma once

#include <gtest/gtest.h>

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
// clang-format on
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/task_group.h"
#include "corvane/relay/frame.h"
#include "corvane/node/node.h"
#include "corvane/net/endpoint.h"
#include "corvane/relay/stun.h"
#include "testing/loop.h"

namespace corvane::nodetest {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;
using asio::experimental::as_tuple;

inline bytes textBytes(std::string_view s) { return {s.begin(), s.end()}; }

inline key randomKey() { return key{base::randomKey()}; }

struct datagram {
    bytes data;
    udpEndpoint from;
};

// Collects every datagram a socket receives, as a task of the socket's owner: a datagram whose receive
// completed just before the owner went must not be stored into it.
inline void collect(base::taskGroup& tasks, asio::ip::udp::socket& s, std::deque<datagram>& into) {
    tasks.spawn([](asio::ip::udp::socket& s, std::deque<datagram>& into) -> asio::awaitable<void> {
        auto cancel = co_await asio::this_coro::cancellation_state;
        bytes buf(65536);
        udpEndpoint from;
        for (;;) {
            auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, as_tuple(asio::use_awaitable));
            if (ec || base::stopped(cancel)) co_return;
            into.push_back({bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)),
                            udpEndpoint(unmap(from.address()), from.port())});
        }
    }(s, into));
}

// The relay as one node sees it.
class fakeRelay {
public:
    explicit fakeRelay(asio::io_context& io)
        : listener(io, {asio::ip::make_address("127.0.0.1"), 0}), udp(io), conn(io), tasks_(io.get_executor()) {
        udp.open(asio::ip::udp::v4());
        udp.bind({asio::ip::make_address("127.0.0.1"), listener.local_endpoint().port()});
        collect(tasks_, udp, udpIn);
    }

    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(listener.local_endpoint().port()); }
    [[nodiscard]] udpEndpoint udpEndpointSeen() const { return udp.local_endpoint(); }

    // Accepts the next connection, reads its 32-byte hello, then collects its frames.
    void acceptOne() { tasks_.spawn(serveOne()); }

    // Delivers a frame to the node, as from the peer `from`.
    void deliver(std::uint8_t type, const key& from, std::span<const std::uint8_t> payload) {
        auto buf = encodeFrame(type, from, payload);
        ASSERT_TRUE(buf);
        asio::write(conn, asio::buffer(*buf));
    }

    asio::ip::tcp::acceptor listener;
    asio::ip::udp::socket udp;
    asio::ip::tcp::socket conn;
    bool accepted = false;
    std::optional<key> hello;
    std::deque<frame> frames;
    bool ended = false;
    std::deque<datagram> udpIn;

private:
    // Touches the relay only while not cancelled: it may resume after the relay has gone.
    asio::awaitable<void> serveOne() {
        auto cancel = co_await asio::this_coro::cancellation_state;
        auto [ec, s] = co_await listener.async_accept(as_tuple(asio::use_awaitable));
        if (ec || base::stopped(cancel)) co_return;
        conn = std::move(s);
        accepted = true;
        key k;
        auto [hec, n] = co_await asio::async_read(conn, asio::buffer(k.bytes), as_tuple(asio::use_awaitable));
        if (hec || n != 32 || base::stopped(cancel)) co_return;
        hello = k;
        for (;;) {
            auto f = co_await readFrame(conn);
            if (base::stopped(cancel)) co_return;
            if (!f) {
                ended = true;
                co_return;
            }
            frames.push_back(std::move(*f));
        }
    }

    base::taskGroup tasks_;  // last: closed before anything its tasks point at goes
};

// A peer that exists only on the wire: its keys and a UDP socket on 127.0.0.1.
class wirePeer {
public:
    wirePeer(asio::io_context& io, const key& psk)
        : pub(randomKey()), psk(psk), socket(io, {asio::ip::make_address("127.0.0.1"), 0}), tasks_(io.get_executor()) {
        collect(tasks_, socket, in);
    }
    [[nodiscard]] udpEndpoint where() const { return socket.local_endpoint(); }
    void send(std::span<const std::uint8_t> p, const udpEndpoint& to) { socket.send_to(asio::buffer(p.data(), p.size()), to); }
    void sendDisco(discoKind kind, const txid& id, const udpEndpoint& to) { send(makeDisco(kind, psk, pub, id).emit(), to); }

    key pub;
    key psk;
    asio::ip::udp::socket socket;
    std::deque<datagram> in;

private:
    base::taskGroup tasks_;  // last: closed before the socket and the datagrams go
};

// Shuts the node down (closed, every task ended) on the test's loop; false when its tasks are still
// running after `limit` of real time.
inline bool shutDown(asio::io_context& io, node& n, std::chrono::milliseconds limit = loopLimit) {
    return finish(io, n.shutdown(), limit);
}

class nodeTest : public testing::Test {
protected:
    ~nodeTest() override {
        for (auto* n : {&n_, &second_}) {
            if (!*n) continue;
            EXPECT_TRUE(shutDown(io, **n)) << "a task of the node did not end on close";
            n->reset();
        }
    }

    // Builds the node under test against the relay stand-in; fails the test when it cannot.
    node& makeNode(bool verbose = false, std::function<std::vector<udpEndpoint>(std::uint16_t)> local = nullptr) {
        relay.acceptOne();
        auto built = build(relay.address(), verbose, std::move(local));
        if (!built) ADD_FAILURE() << built.error().message();
        n_ = std::move(*built);
        return *n_;
    }

    base::result<std::unique_ptr<node>> build(const std::string& relayAddr, bool verbose,
                                              std::function<std::vector<udpEndpoint>(std::uint16_t)> local = nullptr,
                                              std::uint16_t udpPort = 0) {
        nodeOptions o;
        o.clock = &clock;
        o.fatal = [this](std::string_view line) { fatals.emplace_back(line); };
        o.log = [this](std::string_view line) { logs.emplace_back(line); };
        o.localAddrs = local ? std::move(local) : [](std::uint16_t) { return std::vector<udpEndpoint>{}; };
        auto out = finish(io, newNode(relayAddr, std::nullopt, udpPort, verbose, std::move(o)));
        if (!out) return base::fail("newNode did not finish");
        return std::move(*out);
    }

    // The shared driver on this test's loop.
    template <class Pred>
    bool runUntil(Pred pred, std::chrono::milliseconds limit = loopLimit) {
        return ::runUntil(io, pred, limit);
    }

    // Runs a coroutine to its end (or fails the test when it does not end).
    template <class T>
    T run(asio::awaitable<T> task) {
        auto out = finish(io, std::move(task));
        if (!out) {
            ADD_FAILURE() << "task did not finish";
            return T{};
        }
        return std::move(*out);
    }
    void run(asio::awaitable<void> task) {
        if (!finish(io, std::move(task))) ADD_FAILURE() << "task did not finish";
    }

    // Moves the manual clock and lets whatever fell due run.
    void advance(base::duration d) {
        settle(io);  // tasks just started reach their first wait before time moves
        clock.advance(d);
        settle(io);
    }

    // The node's own log lines, without the engine's.
    std::vector<std::string> nodeLogs() const {
        std::vector<std::string> out;
        for (const auto& l : logs)
            if (!l.starts_with("DEBUG: wg: ") && !l.starts_with("ERROR: wg: ")) out.push_back(l);
        return out;
    }

    // The next frame the node wrote, or a failed test.
    frame nextFrame() {
        if (!runUntil([&] { return !relay.frames.empty(); })) {
            ADD_FAILURE() << "no frame came";
            return {};
        }
        auto f = std::move(relay.frames.front());
        relay.frames.pop_front();
        return f;
    }

    datagram nextDatagram(std::deque<datagram>& from) {
        if (!runUntil([&] { return !from.empty(); })) {
            ADD_FAILURE() << "no datagram came";
            return {};
        }
        auto d = std::move(from.front());
        from.pop_front();
        return d;
    }

    udpEndpoint nodeUdp() const { return {asio::ip::make_address("127.0.0.1"), n_->udpPort()}; }

    // Makes `p` known to the node and sets the direct path to its socket: p pings, the node answers
    // and pings back, p answers that ping.
    void establishDirect(wirePeer& p) {
        ASSERT_TRUE(n_->addPeer(p.pub, p.psk));
        txid id{};
        base::randomBytes(id);
        p.sendDisco(discoKind::ping, id, nodeUdp());
        auto pong = discoMessage::parse(nextDatagram(p.in).data);
        ASSERT_TRUE(pong && pong->kind == discoKind::pong);
        auto ping = discoMessage::parse(nextDatagram(p.in).data);
        ASSERT_TRUE(ping && ping->kind == discoKind::ping);
        p.sendDisco(discoKind::pong, ping->id, nodeUdp());
        ASSERT_TRUE(runUntil([&] { return n_->table().directOf(p.pub).has_value(); }));
    }

    asio::io_context io;
    base::manualClock clock;
    fakeRelay relay{io};
    std::vector<std::string> logs;
    std::vector<std::string> fatals;
    std::unique_ptr<node> n_;
    std::unique_ptr<node> second_;
};

}  // namespace corvane::nodetest
