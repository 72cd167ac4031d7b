// The defaults and limits of a TCP connection, shared by the connection and its parts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "netstack/types.h"

namespace netstack {

namespace tcpDefaults {
constexpr std::uint32_t mss = 1220;  // 1280 - 40 (IPv6) - 20 (TCP)
constexpr std::size_t initialWindowSegments = 10;
constexpr std::size_t receiveBufferInitial = 128 * 1024;
// A window must cover the round trip plus the repair of a loss (about another round trip) to keep a lossy
// path busy: 32 MiB keeps 1 Gbit/s at 100 ms with 1 % loss above 70 % of the link.
constexpr std::size_t receiveBufferMax = 32 * 1024 * 1024;
constexpr std::size_t sendBufferInitial = 64 * 1024;
constexpr std::size_t sendBufferMax = 32 * 1024 * 1024;
constexpr std::size_t notSentLowWater = 256 * 1024;
// Data the sender did not push is gathered for a reader up to this much, or this long after it became
// readable: each read may cost the application a system call or a hand-off to another thread, and a path
// that spreads segments out would otherwise make one read per segment or two.
constexpr std::size_t readGather = 64 * 1024;
constexpr duration readGatherLimit = std::chrono::milliseconds(5);
constexpr std::uint8_t receiveWindowScale = 10;  // enough for a 32 MiB window
constexpr duration initialRto = std::chrono::seconds(1);
constexpr duration minRtoExtra = std::chrono::milliseconds(200);
constexpr duration maxRto = std::chrono::seconds(60);
constexpr duration delayedAck = std::chrono::milliseconds(40);
constexpr duration timeWait = std::chrono::seconds(60);
constexpr duration orphanFinWait2 = std::chrono::seconds(60);
constexpr duration maxPersist = std::chrono::seconds(60);
constexpr int synRetries = 6;
constexpr int synAckRetries = 5;
constexpr int dataRetries = 15;
constexpr int orphanRetries = 8;  // for a connection the application has closed
constexpr int quickAckSegments = 16;
constexpr int challengeAcksPerSecond = 10;
constexpr duration keepAliveInterval = std::chrono::seconds(15);
constexpr int keepAliveProbes = 4;  // unanswered probes before a silent peer counts as gone
}  // namespace tcpDefaults

}  // namespace netstack
