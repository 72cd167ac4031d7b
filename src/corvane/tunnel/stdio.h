// One tunnel connection carried to the process's standard input and output (dial, and serve without
// forwarding). Standard input and output may be pipes, sockets, terminals or regular files.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/awaitable.hpp>
// clang-format on
#include <unistd.h>

#include <chrono>

#include "base/clock.h"
#include "base/error.h"

namespace netstack {
class tcpConn;
}  // namespace netstack

namespace corvane {

struct stdioOptions {
    int in = STDIN_FILENO;
    int out = STDOUT_FILENO;
    // The wait after the connection is closed, so that its last segments leave before the process
    // ends.
    std::chrono::milliseconds linger{500};
    base::clock* clock = nullptr;  // default: the system clock
};

// Copies `c` to standard output and standard input to `c` at once. When standard input ends (or a
// write to `c` fails) the sending side of `c` is closed alone, so the peer sees the end of its
// input; the other copy ends when the peer's input ends or a read or write fails. A failed write to
// standard output (its reader has gone) or a failed read from `c` ends standard input's copy too, so
// the connection ends at once; a failed write to `c` ends only its own direction, as the peer may
// still be sending. Once both have ended `c` is closed; then, because
// the process ends right after and takes the stack with it, the wait lasts until the stack has
// delivered everything written to `c` (or the connection has failed, or made no progress for 15
// seconds), and then the linger.
// Fails with the first copy error, or when what was written to `c` may not have arrived: a
// transfer cut short must not end like a complete one.
[[nodiscard]] asio::awaitable<base::status> pipeStdio(netstack::tcpConn& c, stdioOptions options = {});

}  // namespace corvane
