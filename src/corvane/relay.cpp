// The `relay` command: plain hello authorisation and the runner that serves until failure.
#include "corvane/relay.h"

#include <sys/resource.h>

#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <optional>

#include "corvane/relay_listen.h"
#include "corvane/relay_server.h"
#include "corvane/tracked_conn.h"

namespace corvane {

namespace {

constexpr std::chrono::seconds helloTimeout{10};

// Each client needs a descriptor; servers take whatever the hard limit allows.
void raiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

asio::awaitable<base::result<key>> plainAuthorize(trackedConn& c) {
    c.setReadDeadline(trackedConn::clock::now() + helloTimeout);
    key k;
    // Exactly 32 bytes: a first frame sent in the same segment stays in the stream for the reader.
    auto [ec, n] = co_await asio::async_read(c, asio::buffer(k.bytes), asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    c.setReadDeadline(std::nullopt);
    if (ec) co_return base::fail(ec);
    co_return k;
}

base::status runRelay(const std::string& listen) {
    raiseOpenFileLimit();
    asio::io_context io(1);
    auto ln = listenTcp(io, listen);
    if (!ln) return std::unexpected(std::move(ln.error()));
    std::optional<base::status> outcome;
    asio::co_spawn(io, relayLoop(*ln, listen, plainAuthorize), [&](std::exception_ptr e, base::status r) {
        outcome = e ? base::fail("relay stopped unexpectedly") : std::move(r);
        io.stop();
    });
    io.run();
    if (!outcome) return base::fail("relay stopped unexpectedly");
    return *outcome;
}

}  // namespace corvane
