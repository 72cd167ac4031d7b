// One node with a fixed peer, for the network lab: both sides are given each other's keys (no join),
// start, call each other at once as the tunnel commands do after a join, and carry one tunnel TCP
// connection whose bytes are checked. Prints on standard error "path <relay|direct> <ms since start>" on every path
// change, then "received <bytes> ok" (or "corrupt") on the listening side, "sent <bytes>" on the
// dialling side.
//
//   node_lab_peer -relay host:port -key <private hex> -peer <public hex> -psk <hex>
//                 (-listen <tunnel port> | -dial <tunnel port> -seconds <s> -chunk <bytes per 100 ms>)
#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
// clang-format on
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"
#include "corvane/identity/key.h"
#include "corvane/node/node.h"
#include "netstack/tnet.h"

namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using steady = std::chrono::steady_clock;

std::uint8_t patternAt(std::size_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 11); }

void say(const std::string& line) { base::logLine(line); }

corvane::key keyArg(std::map<std::string, std::string>& args, const std::string& name) {
    auto k = corvane::parseKey(args[name]);
    if (!k) base::fatal("-" + name + ": " + k.error().message());
    return *k;
}

asio::awaitable<void> listenSide(corvane::node& n, std::uint16_t port) {
    auto ln = n.tnet().listenTcp(n.ip(), port);
    if (!ln) base::fatal("listen: " + ln.error().message());
    auto conn = co_await ln->accept();
    if (!conn) base::fatal("accept: " + conn.error().message());
    std::vector<std::uint8_t> buf(65536);
    std::size_t got = 0;
    bool corrupt = false;
    for (;;) {
        auto [ec, k] = co_await conn->async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        if (ec) break;
        for (std::size_t i = 0; i < k; ++i) corrupt |= buf[i] != patternAt(got + i);
        got += k;
    }
    say("received " + std::to_string(got) + (corrupt ? " corrupt" : " ok"));
    conn->close();
    co_await asio::steady_timer(co_await asio::this_coro::executor, 200ms).async_wait(asio::use_awaitable);
    std::exit(0);
}

asio::awaitable<void> dialSide(corvane::node& n, const corvane::key& peer, std::uint16_t port, int seconds,
                               std::size_t chunk) {
    auto conn = co_await n.tnet().dialTcp(corvane::peerIP(peer), port, 15000ms);
    if (!conn) base::fatal("dial: " + conn.error().message());
    auto end = steady::now() + std::chrono::seconds(seconds);
    std::size_t sent = 0;
    std::vector<std::uint8_t> buf(chunk);
    asio::steady_timer pace(co_await asio::this_coro::executor);
    while (steady::now() < end) {
        for (std::size_t i = 0; i < chunk; ++i) buf[i] = patternAt(sent + i);
        auto [ec, w] = co_await asio::async_write(*conn, asio::buffer(buf), as_tuple(asio::use_awaitable));
        if (ec) base::fatal("write: " + ec.message());
        sent += w;
        pace.expires_after(100ms);
        co_await pace.async_wait(asio::use_awaitable);
    }
    conn->shutdownSend();
    // Stays until the other side has read everything and closed.
    std::vector<std::uint8_t> sink(1024);
    for (;;) {
        auto [ec, k] = co_await conn->async_read_some(asio::buffer(sink), as_tuple(asio::use_awaitable));
        if (ec) break;
    }
    say("sent " + std::to_string(sent));
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int i = 1; i + 1 < argc; i += 2) args[std::string(argv[i]).substr(1)] = argv[i + 1];
    auto priv = keyArg(args, "key"), peer = keyArg(args, "peer"), psk = keyArg(args, "psk");
    asio::io_context io;
    auto start = steady::now();
    std::unique_ptr<corvane::node> n;
    asio::co_spawn(io, corvane::newNode(args["relay"], priv, 0, false), [&](std::exception_ptr e, auto r) {
        if (e) std::rethrow_exception(e);
        if (!r) base::fatal(r.error().message());
        n = std::move(*r);
        std::string last;
        n->onPath = [&, last](std::string_view p) mutable {
            if (p == last) return;
            last = p;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
            say("path " + last + " " + std::to_string(ms));
        };
        n->start();
        if (auto added = n->addPeer(peer, psk); !added) base::fatal(added.error().message());
        asio::co_spawn(io, n->sendCallMe(peer), asio::detached);
        if (args.contains("listen")) {
            asio::co_spawn(io, listenSide(*n, static_cast<std::uint16_t>(std::stoi(args["listen"]))), asio::detached);
        } else {
            asio::co_spawn(io,
                           dialSide(*n, peer, static_cast<std::uint16_t>(std::stoi(args["dial"])),
                                    std::stoi(args["seconds"]), std::stoul(args["chunk"])),
                           asio::detached);
        }
    });
    io.run();
}
