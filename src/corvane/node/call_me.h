// Call-me-maybe: the candidate endpoints a node offers a peer through the relay, as one text of
// endpoints joined by "," (the public endpoint first, then the advertised one, then every usable
// interface address with the node's UDP port), and the punch schedule with which the receiver
// pings each candidate.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/node/path_table.h"

namespace corvane {

// Waits before each of a punch task's six pings.
inline constexpr std::array<std::chrono::milliseconds, 6> punchSchedule{
    std::chrono::milliseconds(0),   std::chrono::milliseconds(200),  std::chrono::milliseconds(300),
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)};

// The candidates joined by ",", each as "a.b.c.d:port" or "[v6]:port".
[[nodiscard]] std::string callMePayload(std::span<const udpEndpoint> candidates);
// The pieces that are endpoints with a literal address, unmapped, in payload order, duplicates
// kept; every other piece is skipped.
[[nodiscard]] std::vector<udpEndpoint> parseCallMe(std::span<const std::uint8_t> payload);

// Whether an endpoint can ever be a peer's: not an unspecified, multicast or broadcast address, not
// port 0. Anything else is left to the pings, which only an authenticated pong answers.
[[nodiscard]] bool punchable(const udpEndpoint& ep);
// The candidates of a call-me-maybe worth punching: payload order, each once, only punchable ones,
// at most maxCallMeCandidates (reading stops there, however long the payload).
[[nodiscard]] std::vector<udpEndpoint> punchTargets(std::span<const std::uint8_t> payload);

// Whether an interface address may be offered: not loopback, not link-local unicast.
[[nodiscard]] bool usableInterfaceAddress(const asio::ip::address& a);
// The usable addresses of the interfaces that carry a network mask, in the system's order, each
// paired with `port`; empty when the system cannot list them.
[[nodiscard]] std::vector<udpEndpoint> localAddrs(std::uint16_t port);

}  // namespace corvane
