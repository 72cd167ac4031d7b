// The protocol's fixed limits and durations, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace wg {

using clockType = std::chrono::steady_clock;
using timePoint = clockType::time_point;
using duration = clockType::duration;
using namespace std::chrono_literals;

constexpr std::uint64_t rekeyAfterMessages = std::uint64_t{1} << 60;
constexpr std::uint64_t rejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);
constexpr duration rekeyAfterTime = 120s;
constexpr duration rejectAfterTime = 180s;
constexpr duration rekeyAttemptTime = 90s;
constexpr duration rekeyTimeout = 5s;
constexpr duration maxTimerJitter = 334ms;  // exclusive upper bound of the retry jitter
constexpr duration keepaliveTimeout = 10s;
constexpr duration cookieRefreshTime = 120s;
constexpr duration handshakeFloodLimit = 20ms;  // at most one accepted initiation per peer this often
constexpr duration zeroKeysAfter = 3 * rejectAfterTime;
constexpr duration lastMinuteRekey = rejectAfterTime - keepaliveTimeout - rekeyTimeout;
constexpr int maxTimerHandshakes = static_cast<int>(rekeyAttemptTime / rekeyTimeout);

// Handshake work per second (X25519 operations) before cookies are required: about 500 answered
// initiations, a small share of one core (the engine's benchmark measures one operation).
constexpr std::size_t underLoadDhPerSecond = 2000;

constexpr std::size_t maxStagedPackets = 128;
// Per peer: data datagrams queued for the transport before the device asks its interface to wait,
// and the cap that holds even for an interface that does not wait.
constexpr std::size_t outboundHighWater = 256;
constexpr std::size_t outboundHardCap = 16 * outboundHighWater;
// Per peer: handshake messages waiting for the transport; a newer one supersedes the oldest.
constexpr std::size_t maxQueuedHandshakes = 8;
// Cookie replies waiting for the transport; they answer unauthenticated senders, so more are dropped.
constexpr std::size_t maxQueuedCookieReplies = 256;
// Most datagrams handed to the transport in one send call.
constexpr std::size_t maxSendBatch = 64;
constexpr std::size_t defaultMtu = 1420;
constexpr std::size_t maxDatagram = 65535;

}  // namespace wg
