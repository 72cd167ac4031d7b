// The dial command, step by step; each failure is the process's last line.
#include "corvane/tunnel/dial.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/awaitable.hpp>
// clang-format on

#include "base/log.h"
#include "corvane/identity/address.h"
#include "corvane/tunnel/join.h"
#include "corvane/tunnel/runner.h"
#include "corvane/tunnel/stdio.h"
#include "netstack/tnet.h"

namespace corvane {

namespace {

// Each check ends in base::fatal, which does not return, so the dereferences after it always find
// a value.
asio::awaitable<void> dialTask(std::string text, std::int64_t port, bool verbose) {
    auto server = parseAddr(text);
    if (!server) base::fatal(server.error().message());
    auto built = co_await newNode(server->relay, std::nullopt, 0, verbose);
    if (!built) base::fatal(built.error().message());
    std::unique_ptr<node> n = std::move(*built);
    n->start();
    // joinServer needs a started node that already has the server as its peer, hence start and
    // addPeer come first.
    if (auto added = n->addPeer(server->pub, server->psk); !added) base::fatal(added.error().message());
    if (auto joined = co_await joinServer(*n, *server, joinForm::dial, base::systemClock()); !joined)
        base::fatal(joined.error().message());
    co_await n->sendCallMe(server->pub);
    // The cast wraps instead of refusing: 65537 dials port 1, and -1 dials 65535.
    auto c = co_await n->tnet().dialTcp(peerIP(server->pub), static_cast<std::uint16_t>(port), tunnelDialLimit,
                                        tunnelConnOptions());
    if (!c) base::fatal(c.error().message());
    if (auto piped = co_await pipeStdio(*c); !piped) base::fatal(piped.error().message());
    // Otherwise n would be destroyed when this coroutine ends, under node tasks still suspended on
    // the loop.
    keepUntilExit(std::move(n));
}

}  // namespace

void dial(asio::io_context& io, std::string address, std::int64_t port, bool verbose) {
    // Returns as soon as dialTask finishes, since its completion stops io even with node tasks
    // pending; an exception from it is rethrown here.
    runToEnd(io, dialTask(std::move(address), port, verbose));
}

}  // namespace corvane
