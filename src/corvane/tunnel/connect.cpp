// The connect command: its checks, its node, the test connection, the listener and the connection
// tasks; and its event lines.
#include "corvane/tunnel/connect.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "corvane/identity/address.h"
#include "corvane/net/endpoint.h"
#include "corvane/node/node.h"
#include "base/open_files.h"
#include "corvane/tunnel/copy.h"
#include "corvane/tunnel/tunnel_conn.h"
#include "corvane/tunnel/join.h"
#include "corvane/tunnel/runner.h"
#include "netstack/tnet.h"

namespace corvane {

using asio::experimental::as_tuple;

std::string connectEventLine(const connectEvent& e) {
    nlohmann::ordered_json j;
    j["event"] = e.event;
    if (!e.address.empty()) j["address"] = e.address;
    if (!e.path.empty()) j["path"] = e.path;
    return j.dump() + "\n";
}

void emitConnectEvent(const connectEvent& e) {
    static std::mutex eventMu;  // one line at a time, whole
    auto line = connectEventLine(e);
    std::lock_guard lock(eventMu);
    (void)base::writeAll(STDOUT_FILENO, line);
}

void pathReporter::operator()(std::string_view path) {
    std::lock_guard lock(mu_);
    if (path == last_) return;
    last_ = path;
    emit_(connectEvent{"path", "", last_});
}

namespace {

struct tunnelTarget {
    ipv6Address address;
    std::uint16_t port;
};

// One accepted loopback connection carried to the server: nothing is reported, whatever happens.
asio::awaitable<void> carry(asio::ip::tcp::socket local, netstack::tnet& net, tunnelTarget target) {
    using namespace asio::experimental::awaitable_operators;
    asio::error_code ignored;
    auto remote = co_await net.dialTcp(target.address, target.port, tunnelDialLimit, tunnelConnOptions());
    if (!remote) {
        local.close(ignored);
        co_return;
    }
    local.set_option(asio::ip::tcp::no_delay(true), ignored);
    copyBuffer up, down;
    auto outbound = [&]() -> asio::awaitable<void> {
        (void)co_await copyStream(local, *remote, up.span());
        remote->shutdownSend();
    };
    auto inbound = [&]() -> asio::awaitable<void> {
        (void)co_await copyStream(*remote, local, down.span());
        local.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    };
    // Closed only when both directions have ended.
    auto both = outbound() && inbound();
    co_await std::move(both);
    remote->close();
    local.close(ignored);
}

struct connectRun {
    std::unique_ptr<node> n;
    std::unique_ptr<asio::ip::tcp::acceptor> ln;
    pathReporter paths{emitConnectEvent};
};

asio::awaitable<base::status> serveLoopback(connectRun& run, const cvAddr& server, std::string listen,
                                            tunnelTarget target, asio::io_context& io) {
    auto built = co_await newNode(server.relay, std::nullopt, 0, false);
    if (!built) co_return base::fail(built.error());
    run.n = std::move(*built);
    node& n = *run.n;
    n.onPath = [&run](std::string_view path) { run.paths(path); };
    n.start();
    if (auto added = n.addPeer(server.pub, server.psk); !added) co_return added;
    if (auto joined = co_await joinServer(n, server, joinForm::connect, base::systemClock()); !joined)
        co_return joined;
    co_await n.sendCallMe(server.pub);

    auto probe = co_await n.tnet().dialTcp(target.address, target.port, tunnelDialLimit);
    if (!probe) co_return base::fail(probe.error());
    probe->close();

    auto ln = listenTcp(io, listen);
    if (!ln) co_return base::fail(ln.error());
    run.ln = std::make_unique<asio::ip::tcp::acceptor>(std::move(*ln));
    emitConnectEvent(connectEvent{"ready", endpointText(run.ln->local_endpoint()), ""});

    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, local] = co_await run.ln->async_accept(as_tuple(asio::use_awaitable));
        if (ec) co_return base::fail(ec);
        // Each connection ends by itself and reports nothing.
        asio::co_spawn(ex, carry(std::move(local), n.tnet(), target), asio::detached);
    }
}

asio::awaitable<base::status> connectTask(connectRun& run, cvAddr server, std::string listen, tunnelTarget target,
                                          asio::io_context& io) {
    auto ended = co_await serveLoopback(run, server, std::move(listen), target, io);
    // Clean-up in this order: the listener, then (inside close) the engine, the UDP socket and the
    // relay connection. The node's readers then end quietly, so the error returned is the last word.
    asio::error_code ignored;
    if (run.ln) run.ln->close(ignored);
    if (run.n) run.n->close();
    co_return ended;
}

}  // namespace

base::status runConnect(asio::io_context& io, const std::string& address, const std::string& listen,
                        std::int64_t port) {
    auto hostPort = splitHostPort(listen);
    if (!hostPort || (hostPort->first != "127.0.0.1" && hostPort->first != "::1"))
        return base::fail("connect listener must be loopback");
    if (port < 1 || port > 65535) return base::fail("invalid tunnel port");
    auto server = parseAddr(address);
    if (!server) return base::fail(server.error());

    // Each carried connection holds a descriptor: the default limit would end connect near a thousand.
    base::raiseOpenFileLimit();
    auto run = std::make_unique<connectRun>();
    tunnelTarget target{peerIP(server->pub), static_cast<std::uint16_t>(port)};
    auto ended = runToEnd(io, connectTask(*run, *server, listen, target, io));
    keepUntilExit(std::move(run));
    return ended;
}

}  // namespace corvane
