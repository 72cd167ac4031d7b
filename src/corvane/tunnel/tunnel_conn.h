// What every TCP connection carried through the tunnel shares, whichever command opened it: the time
// allowed to set it up and the stack's options for it.
#pragma once

#include <chrono>

#include "netstack/types.h"

namespace corvane {

// The time allowed for setting up a TCP connection through the tunnel.
inline constexpr std::chrono::seconds tunnelDialLimit{15};

// Every carried connection probes a peer that has been silent this long while nothing was in flight:
// one whose process was killed is noticed about two minutes later, and what the connection holds at
// this end (a forwarded connection, standard input) is let go.
inline netstack::tcpConnOptions tunnelConnOptions() {
    netstack::tcpConnOptions options;
    options.keepAlive = std::chrono::seconds(60);
    return options;
}

}  // namespace corvane
