// One node for the node fuzzers, built once per process against a loopback listener that stands in
// for the relay, with a manual clock; its tasks are not started, the fuzzers call its handlers. (A
// node per input would cost two name lookups each; instead every input leaves the node's tables as
// large as it found them, which also keeps the leak checker quiet.)
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
// clang-format on
#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/crypto.h"
#include "corvane/node/node.h"

namespace nodefuzz {

struct world {
    asio::io_context io;
    base::manualClock clock;
    asio::ip::tcp::acceptor relay{io, {asio::ip::make_address("127.0.0.1"), 0}};
    asio::ip::tcp::socket relayConn{io};
    std::unique_ptr<corvane::node> n;
    corvane::key peer{base::randomKey()};
    corvane::key psk{base::randomKey()};

    world() {
        relay.async_accept(relayConn, [](asio::error_code) {});
        corvane::nodeOptions o;
        o.clock = &clock;
        o.fatal = [](std::string_view) {};
        o.log = [](std::string_view) {};
        o.localAddrs = [](std::uint16_t) { return std::vector<corvane::udpEndpoint>{}; };
        auto addr = "127.0.0.1:" + std::to_string(relay.local_endpoint().port());
        std::optional<base::result<std::unique_ptr<corvane::node>>> built;
        asio::co_spawn(io, corvane::newNode(addr, std::nullopt, 0, true, std::move(o)),
                       [&](std::exception_ptr e, base::result<std::unique_ptr<corvane::node>> r) {
                           if (e) std::rethrow_exception(e);
                           built = std::move(r);
                       });
        while (!built) io.run_one();
        if (!*built) std::abort();
        n = std::move(**built);
        if (!n->addPeer(peer, psk)) std::abort();
    }

    // Runs what the handlers started (pong tasks, punch tasks once the clock allows).
    void settle() {
        io.restart();
        io.poll();
    }
};

inline world& theWorld() {
    static world w;
    return w;
}

}  // namespace nodefuzz
