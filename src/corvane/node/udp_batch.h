// Runs of UDP datagrams through one socket with as few system calls and kernel passes as the
// platform allows. On Linux a run of equal-sized datagrams to one destination leaves as one
// segmented send (UDP_SEGMENT), several runs per sendmmsg, and the receiver takes what the kernel
// coalesced (UDP_GRO) and many datagrams per recvmmsg; elsewhere one datagram per call.
//
// Contract:
// - Datagrams leave whole, in order, each exactly as a send of its own would send it; a receiver
//   that does not coalesce sees the same datagrams either way.
// - A send that the kernel refuses because of segmentation (an old kernel, a device without
//   checksum offload, a path MTU below the segment) turns segmentation off for good and sends the
//   rest one datagram per message; nothing is lost or repeated.
// - Received datagrams come out in arrival order, a coalesced read split back into its datagrams.
// Both work on a non-blocking socket and wait for readiness when the kernel has no room or nothing.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
// clang-format on
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace corvane {

// Asks for socket buffers of `bytes` each way, beyond the system's default cap where the process may
// (CAP_NET_ADMIN on Linux), else as large as the cap allows: a fast peer's burst then waits in the
// kernel while the loop is busy or descheduled instead of being dropped. Failures leave the defaults.
void enlargeSocketBuffers(asio::ip::udp::socket& s, int bytes);

class udpBatchSender {
public:
    // Sends every datagram to `to` (already in the socket's address family), in order. The first
    // failure ends the call; what follows it is not sent.
    asio::awaitable<base::status> send(asio::ip::udp::socket& s, std::span<const std::span<const std::uint8_t>> datagrams,
                                       const asio::ip::udp::endpoint& to);
    // Whether runs still leave as segmented sends.
    [[nodiscard]] bool segmenting() const { return segment_; }

private:
    bool segment_ = true;
};

class udpBatchReceiver {
public:
#ifdef __linux__
    static constexpr std::size_t slots = 16;
#else
    static constexpr std::size_t slots = 1;
#endif
    static constexpr std::size_t slotSize = 65535;

    // Asks the kernel to coalesce where it can; the socket works the same when it cannot.
    explicit udpBatchReceiver(asio::ip::udp::socket& s);

    // Waits until at least one datagram is there and reads what is waiting, up to the slots; the
    // number of datagrams, or the socket's error.
    asio::awaitable<base::result<std::size_t>> receive();

    [[nodiscard]] std::span<const std::uint8_t> datagram(std::size_t i) const { return parts_[i].bytes; }
    // The sender of datagram i, as the socket reported it (possibly IPv4-mapped).
    [[nodiscard]] const asio::ip::udp::endpoint& source(std::size_t i) const { return from_[parts_[i].slot]; }

private:
    struct part {
        std::span<const std::uint8_t> bytes;
        std::size_t slot;
    };
    std::size_t tryReceive();

    asio::ip::udp::socket& socket_;
    bool coalescing_ = false;
    int errno_ = 0;
    // Untouched slot memory is never committed, so a node that sees only small datagrams keeps a few
    // pages of it.
    std::unique_ptr<std::uint8_t[]> buf_;
    std::array<asio::ip::udp::endpoint, slots> from_;
    std::vector<part> parts_;
};

}  // namespace corvane
