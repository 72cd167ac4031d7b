// The relay server: accepts connections, admits a bounded number at a time into their authorisation
// (fewer from any one source address), registers each client by key and forwards its frames to the
// client they name; the `relay` command.
#pragma once

#include <asio.hpp>

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "corvane/identity/key.h"
#include "corvane/relay/relay_limits.h"
#include "corvane/relay/relay_stream.h"
#include "corvane/relay/tracked_conn.h"

namespace corvane {

// Learns the key a new connection registers under, or refuses it with an error. It owns the
// connection's deadlines while it runs and leaves none behind on success. For TLS it also performs the
// handshake (the connection arrives without one).
using authorizeFn = std::function<asio::awaitable<base::result<key>>(trackedConn&)>;

// Turns an accepted TCP connection into the stream the relay serves: the plain relay keeps it as it
// is, the secure relay wraps it in TLS.
using wrapFn = std::function<relayStream(asio::ip::tcp::socket)>;

struct relayOptions {
    wrapFn wrap;  // empty: plain TCP
    base::clock* clock = &base::systemClock();  // for every deadline of the relay's connections
    relayLimits limits;
};

// Logs "relay listening on <address>", opens the discovery responder's UDP socket on the same listen
// text and serves clients until an accept fails; returns that error ("accept tcp <address>: <cause>")
// or the UDP socket's. Handler tasks are left running: the caller ends the process on the error.
asio::awaitable<base::status> relayLoop(asio::ip::tcp::acceptor& ln, std::string listen, authorizeFn authorize,
                                        relayOptions options = {});

// Opens the TCP listener on `listen` and runs `relayLoop` on `io` until it fails; returns its error.
// The listener and every task stay in `io` as they were, so nothing is cleaned up before the caller's
// fatal line ends the process. Shared by both relay commands.
[[nodiscard]] base::status serveRelay(asio::io_context& io, const std::string& listen, authorizeFn authorize,
                                      relayOptions options = {});

// Runs the `relay` command on `io`: TCP listener and discovery responder on `listen` (host:port, an
// empty host meaning every address). Returns only on failure, with the error that ended it, and leaves
// every task and socket of the relay in `io` as it was, so nothing is cleaned up before the caller's
// fatal line ends the process.
[[nodiscard]] base::status runRelay(asio::io_context& io, const std::string& listen);

}  // namespace corvane
