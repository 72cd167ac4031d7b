// One peer that holds the pair key plays an arbitrary sequence of relay frames and UDP datagrams
// (from sources of its choosing) into a running node, with the clock moving as it says. Afterwards
// everything the peer can make the node hold must be within its bounds: tasks, punch rounds,
// outstanding pings and probe endpoints, pings remembered, discovery requests, and the node's
// tables once their time has passed.
//
// Input: a sequence of operations, each one byte of kind followed by its arguments.
#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
// clang-format on
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "corvane/node/disco.h"
#include "corvane/node/limits.h"
#include "corvane/node/node.h"
#include "corvane/relay/frame.h"

namespace {

struct world {
    asio::io_context io;
    base::manualClock clock;
    // A relay stand-in that takes the hello and reads (and drops) whatever the node writes.
    asio::ip::tcp::acceptor relay{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket relayConn{io};
    std::vector<std::uint8_t> drain = std::vector<std::uint8_t>(65536);
    std::unique_ptr<corvane::node> n;
    corvane::key peer{base::randomKey()};
    corvane::key psk{base::randomKey()};
    int startedTasks = 0;

    world() {
        relay.async_accept(relayConn, [this](asio::error_code ec) {
            if (!ec) read();
        });
        corvane::nodeOptions o;
        o.clock = &clock;
        o.fatal = [](std::string_view) {};
        o.log = [](std::string_view) {};
        o.localAddrs = [](std::uint16_t) { return std::vector<corvane::udpEndpoint>{}; };
        auto addr = "127.0.0.1:" + std::to_string(relay.local_endpoint().port());
        std::optional<base::result<std::unique_ptr<corvane::node>>> built;
        asio::co_spawn(io, corvane::newNode(addr, std::nullopt, 0, false, std::move(o)),
                       [&](std::exception_ptr e, base::result<std::unique_ptr<corvane::node>> r) {
                           if (e) std::rethrow_exception(e);
                           built = std::move(r);
                       });
        while (!built) io.run_one();
        if (!*built) std::abort();
        n = std::move(**built);
        if (!n->addPeer(peer, psk)) std::abort();
        n->start();
        settle();
        startedTasks = n->tasks();
    }

    void read() {
        relayConn.async_read_some(asio::buffer(drain), [this](asio::error_code ec, std::size_t) {
            if (!ec) read();
        });
    }

    void settle() {
        io.restart();
        io.poll();
    }

    void advance(base::duration d) {
        settle();
        clock.advance(d);
        settle();
    }
};

world& theWorld() {
    static world w;
    return w;
}

// Reads the input front to back; past its end every read gives zeros.
struct reader {
    std::span<const std::uint8_t> rest;
    std::uint8_t byte() {
        if (rest.empty()) return 0;
        auto b = rest.front();
        rest = rest.subspan(1);
        return b;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        n = std::min(n, rest.size());
        auto out = rest.first(n);
        rest = rest.subspan(n);
        return out;
    }
};

// Sources from a small set of addresses, so that the same one comes back often.
corvane::udpEndpoint sourceOf(std::uint16_t n) {
    asio::ip::address_v4::bytes_type b{198, 51, 100, static_cast<std::uint8_t>(n >> 12)};
    return {asio::ip::address_v4(b), static_cast<std::uint16_t>(1 + (n & 0xfff))};
}

void checkBounds(const world& w) {
    const auto& t = w.n->table();
    const auto& p = t.peers.at(w.peer);
    if (t.pendingOf(w.peer) > corvane::maxPendingPerPeer) std::abort();
    if (t.addrsOf(w.peer) > corvane::maxAddrsPerPeer) std::abort();
    if (t.addrsOf(w.peer, true) > corvane::maxUnconfirmedAddrsPerPeer) std::abort();
    if (p.pingsSeen.size() > corvane::maxPingsSeenPerPeer) std::abort();
    if (p.pongTasks > corvane::maxPongTasksPerPeer || p.pongTasks < 0) std::abort();
    if (t.addrNotes.size() > t.addrToPeer.size()) std::abort();
    if (w.n->punchRounds() > 1) std::abort();
    if (w.n->stunOutstanding() > corvane::maxStunOutstanding) std::abort();
    // The readers and the maintenance loop, one punch round and the pong tasks of the one peer.
    if (w.n->tasks() > w.startedTasks + 1 + corvane::maxPongTasksPerPeer) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& w = theWorld();
    reader in{std::span(data, size)};
    while (!in.rest.empty()) {
        switch (in.byte() % 6) {
            case 0: {  // a call-me-maybe through the relay
                auto payload = in.bytes(in.u16());
                asio::co_spawn(w.io, w.n->dispatchFrame(corvane::frameCallMe, w.peer, payload), asio::detached);
                w.settle();
                break;
            }
            case 1: {  // a correctly signed ping from a source of the peer's choosing
                corvane::txid id{};
                auto raw = in.bytes(id.size());
                std::copy(raw.begin(), raw.end(), id.begin());
                auto ping = corvane::makeDisco(corvane::discoKind::ping, w.psk, w.peer, id).emit();
                w.n->dispatchDatagram(ping, sourceOf(in.u16()));
                break;
            }
            case 2: {  // a pong for one of our outstanding pings, or for a made-up one
                corvane::txid id{};
                const auto& pending = w.n->table().pending;
                if (in.byte() % 2 == 0 && !pending.empty()) id = pending.begin()->first;
                auto pong = corvane::makeDisco(corvane::discoKind::pong, w.psk, w.peer, id).emit();
                w.n->dispatchDatagram(pong, sourceOf(in.u16()));
                break;
            }
            case 3: {  // any datagram from anywhere, the relay's address included
                auto from = in.byte() % 2 == 0 ? w.n->relayUDP() : sourceOf(in.u16());
                w.n->dispatchDatagram(in.bytes(in.byte()), from);
                break;
            }
            case 4: {  // relayed data under the peer's key or another
                corvane::key src = in.byte() % 2 == 0 ? w.peer : corvane::key{};
                auto payload = in.bytes(in.byte());
                asio::co_spawn(w.io, w.n->dispatchFrame(corvane::frameData, src, payload), asio::detached);
                w.settle();
                break;
            }
            default:  // time passes
                w.advance(std::chrono::milliseconds(in.u16()));
                break;
        }
        checkBounds(w);
    }
    w.settle();
    checkBounds(w);
    // Once every life has ended, the peer's probes leave nothing behind.
    for (int i = 0; i < 12; ++i) w.advance(std::chrono::seconds(1));
    const auto& t = w.n->table();
    if (t.addrsOf(w.peer, true) != 0 || !t.peers.at(w.peer).pingsSeen.empty()) std::abort();
    if (t.pendingOf(w.peer) > corvane::maxPendingPerPeer) std::abort();
    if (w.n->punchRounds() != 0) std::abort();
    return 0;
}
