// Every bound a client of either relay can push against, in one place: admission, registration,
// forwarding and, for the secure relay, the account service's requests.
#pragma once

#include <chrono>
#include <cstddef>

namespace corvane {

struct relayLimits {
    // Connections inside their hello or login at once, from all sources together.
    int admissionSlots = 64;
    // ...and from one source address (an IPv4 address or an IPv6 /64): silent connections from one
    // place cannot take every slot.
    int admissionSlotsPerSource = 8;
    // Registered connections from one source address: far above what a carrier-grade NAT puts behind
    // one address, far below what would let one address take the relay's descriptors.
    int registeredPerSource = 4096;
    // Bytes of frames waiting for one destination; frames beyond it are dropped (they carry datagrams,
    // which the tunnels recover).
    std::size_t destinationQueueBytes = 512 * 1024;
    // A destination with frames waiting that takes none of them for this long is closed.
    std::chrono::milliseconds destinationStallLimit{5000};
};

// The secure relay's account requests.
struct accountLimits {
    // Account requests in flight at once; re-checks of logged-in nodes go before new logins.
    int requestsAtOnce = 32;
    // Logins from one source address that may reach the account service: a burst, then a steady rate.
    int loginBurstPerSource = 32;
    double loginsPerSecondPerSource = 4;
    // A re-check the service does not answer (timeout, no connection) is tried again this soon, and
    // the node is let go only once the service has stayed silent this long.
    std::chrono::milliseconds recheckRetryInterval{10'000};
    std::chrono::milliseconds recheckSilenceLimit{60'000};
};

}  // namespace corvane
