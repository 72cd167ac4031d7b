// The serve command: the server side of the tunnel. It settles its identity, builds and starts a
// node, admits clients that prove the preshared key, listens on its tunnel address and prints the
// connection address; then it carries one tunnel connection to standard input and output, or every
// tunnel connection to a fixed TCP address.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
// clang-format on
#include <cstdint>
#include <string>

#include "corvane/tunnel/join.h"

namespace netstack {
class tcpConn;
}

namespace corvane {

struct serveOpts {
    std::string relay;        // the relay the node connects to
    std::string publicRelay;  // the relay text put into the address (already `relay` when not given)
    std::string keyFile;      // empty: fresh keys for this run
    std::int64_t udpPort = 0;
    std::string endpoint;     // the advertised UDP endpoint, or empty
    std::int64_t port = 1;    // the tunnel port, taken modulo 65536
    std::string forward;      // empty: stdio mode
    bool verbose = false;
};

// Runs the command on `io`. Every failure is a fatal line. Returns only in stdio mode, once the one
// connection is over, with the node still running: the process is meant to end right after.
void serve(asio::io_context& io, serveOpts opts);

// Carries one tunnel connection to a new TCP connection to `target` (host:port): a failed dial is
// logged as "forward: <error>" and closes `c`; otherwise both directions are copied. When the tunnel
// side's input ends, the target's sending side is closed alone (the target sees the end of its
// input) and its answer keeps flowing back; when the tunnel side fails or resets, or the target's
// output ends, or any copy fails, both connections are closed.
asio::awaitable<void> proxy(netstack::tcpConn c, std::string target, logFn log);

}  // namespace corvane
