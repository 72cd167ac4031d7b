// The serve command in its two modes, and the forwarding of one connection.
#include "corvane/tunnel/serve.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on
#include <memory>
#include <optional>

#include "base/crypto.h"
#include "base/log.h"
#include "corvane/identity/keyfile.h"
#include "base/open_files.h"
#include "corvane/tunnel/copy.h"
#include "corvane/tunnel/runner.h"
#include "corvane/tunnel/stdio.h"
#include "corvane/tunnel/tunnel_conn.h"
#include "netstack/tnet.h"

namespace corvane {

using asio::experimental::as_tuple;

namespace {

// Both ends of a forwarded connection, shared with the copy task that may outlive the proxy's own.
struct forwarded {
    forwarded(netstack::tcpConn tunnel, asio::ip::tcp::socket target) : c(std::move(tunnel)), t(std::move(target)) {}
    netstack::tcpConn c;
    asio::ip::tcp::socket t;
    copyBuffer up, down;
};

// Ends both connections; the other direction's copy, if it still runs, fails on its next step.
void closeBoth(forwarded& f) {
    asio::error_code ignored;
    f.t.close(ignored);
    f.c.close();
}

asio::awaitable<void> tunnelToTarget(std::shared_ptr<forwarded> f) {
    auto copied = co_await copyStream(f->c, f->t, f->up.span());
    if (copied.end != copyEnd::endOfInput) {
        // The tunnel side failed or reset, or the target stopped taking bytes: nothing more will pass.
        closeBoth(*f);
        co_return;
    }
    // The target sees the end of its input, as the client did; its answer still flows back.
    asio::error_code ignored;
    f->t.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

[[noreturn]] void fatalWith(const base::error& e) { base::fatal(e.message()); }

asio::awaitable<void> serveTask(serveOpts o) {
    std::optional<key> priv;
    key psk;
    std::string kind;
    if (!o.keyFile.empty()) {
        auto loaded = loadOrCreateKey(o.keyFile);
        if (!loaded.keys) fatalWith(loaded.keys.error());
        if (loaded.created) base::logLine("created key file " + o.keyFile);
        priv = loaded.keys->priv;
        psk = loaded.keys->psk;
        kind = "saved key";
    } else {
        psk = key{base::randomKey()};
        kind = "new address";
    }
    // A port the system could not bind is refused here rather than silently wrapped to another one.
    if (o.udpPort < 0 || o.udpPort > 65535) base::fatal("listen udp :" + std::to_string(o.udpPort) + ": invalid port");

    auto built = co_await newNode(o.relay, priv, static_cast<std::uint16_t>(o.udpPort), o.verbose);
    if (!built) fatalWith(built.error());
    std::unique_ptr<node> n = std::move(*built);
    n->endpoint = o.endpoint;
    n->onMeow = joinHandler(*n, psk, [](std::string_view line) { base::logLine(line); });
    n->start();

    auto ln = n->tnet().listenTcp(n->ip(), static_cast<std::uint16_t>(o.port), tunnelConnOptions());
    if (!ln) fatalWith(ln.error());
    const cvAddr address{n->pub(), psk, o.publicRelay};
    base::logLine("🐈 listening (" + kind + ", udp " + std::to_string(n->udpPort()) + "): " + address.string());

    auto ex = co_await asio::this_coro::executor;
    if (!o.forward.empty()) {
        base::raiseOpenFileLimit();  // each forwarded connection holds a descriptor
        for (;;) {
            auto c = co_await ln->accept();
            if (!c) fatalWith(c.error());
            // Each forwarded connection ends by itself; its failures are its own.
            asio::co_spawn(ex, proxy(std::move(*c), o.forward, [](std::string_view line) { base::logLine(line); }),
                           asio::detached);
        }
    }
    auto c = co_await ln->accept();
    if (!c) fatalWith(c.error());
    if (auto piped = co_await pipeStdio(*c); !piped) fatalWith(piped.error());
    // The listener stays open, accepting nothing more, until the process ends.
    keepUntilExit(std::make_unique<netstack::tcpListener>(std::move(*ln)));
    keepUntilExit(std::move(n));
}

}  // namespace

asio::awaitable<void> proxy(netstack::tcpConn c, std::string target, logFn log) {
    auto t = co_await dialTarget(target);
    if (!t) {
        log("forward: " + t.error().message());
        c.close();
        co_return;
    }
    auto f = std::make_shared<forwarded>(std::move(c), std::move(*t));
    asio::co_spawn(co_await asio::this_coro::executor, tunnelToTarget(f), asio::detached);
    // The target's end (or a failure either way) ends the pair, even while the tunnel side still sends.
    (void)co_await copyStream(f->t, f->c, f->down.span());
    closeBoth(*f);
}

void serve(asio::io_context& io, serveOpts opts) { runToEnd(io, serveTask(std::move(opts))); }

}  // namespace corvane
