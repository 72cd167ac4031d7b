// The stack as the WireGuard device's virtual network interface: inbound IPv6 packets in, batches of outbound
// ones out with backpressure, and the network handle (tnet) that listens and dials on top of it.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
// clang-format on
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "netstack/types.h"

namespace netstack {

class core;
class tnet;

struct stackOptions {
    std::vector<ipv6Address> addresses;   // local addresses (one /128 here)
    std::vector<ipv6Address> dnsServers;  // unused: nothing here resolves names, kept for the interface
    std::size_t mtu = 1280;
    congestionControl congestion = congestionControl::bbr;  // cubic selectable for comparison
};

// The core runs on the executor's one thread. input() and setOutput() must be called there; resumeOutput()
// and everything of tnet, tcpConn and tcpListener may be called from any thread.
class stack {
public:
    stack(asio::any_io_executor executor, stackOptions options);
    ~stack();
    stack(const stack&) = delete;
    stack& operator=(const stack&) = delete;

    // Takes one flush's outbound IP packets, each span valid only during the call. Returns false when the
    // receiver is full: the stack then emits nothing more (data, ACKs, retransmissions all wait; timers keep
    // running and their output is deferred) until resumeOutput() is called. The packets handed over in the
    // call that returned false were taken; nothing is dropped because of the signal.
    using outputFn = std::function<bool(std::span<const std::span<const std::uint8_t>> packets)>;
    void setOutput(outputFn output);
    void resumeOutput();  // the receiver has room again: flush what waits and carry on
    // The path beneath changed (relay to direct or back): connections whose retransmission timeout
    // backed off while the old path was dark try again now. May be called from any thread.
    void pathChanged();

    // One inbound IP packet (copied as needed before returning). Packets handed in during one loop turn are
    // processed as a batch: ACKs and wake-ups happen once, after the batch.
    void input(std::span<const std::uint8_t> ipPacket);
    tnet& net();

    // The sans-I/O core, for statistics and tests.
    netstack::core& core();

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace netstack
