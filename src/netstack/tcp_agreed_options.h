// What the handshake agreed for a connection: SACK, timestamps, window scaling and the peer's MSS, with the
// timestamp state (our clock's offset, TS.Recent, Last.ACK.sent) that protects against old duplicates.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "netstack/seq.h"
#include "netstack/tcp_defaults.h"
#include "netstack/types.h"
#include "netstack/wire.h"

namespace netstack {

struct tcpAgreedOptions {
    // Takes the options of the peer's SYN, as far as we offer them too (`sackOffered` etc.).
    void take(const tcpSegment& syn, std::uint32_t ourMss, bool sackOffered, bool timestampsOffered,
              bool scalingOffered) {
        std::uint32_t offered = syn.options.mss.value_or(tcpDefaults::mss);
        // A tiny or zero MSS would make every segment mostly header; treat it as the classic floor.
        peerMss = std::clamp<std::uint32_t>(offered, 536, ourMss);
        windowScale = scalingOffered && syn.options.windowScale.has_value();
        sack = sackOffered && syn.options.sackPermitted;
        timestamps = timestampsOffered && syn.options.timestamp.has_value();
        if (timestamps) tsRecent = syn.options.timestamp->first;
    }
    // Data bytes in a full segment: the smaller MSS, less the timestamp option.
    [[nodiscard]] std::uint32_t effectiveMss(std::uint32_t ourMss) const {
        std::uint32_t mss = std::min(peerMss, ourMss);
        return timestamps ? mss - 12 : mss;
    }
    // Our timestamp clock: milliseconds, from a per-connection offset.
    [[nodiscard]] std::uint32_t tsNow(timePoint now) const {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
        return static_cast<std::uint32_t>(ms) + tsOffset;
    }
    // PAWS: a timestamp older than the last in-order one marks an old duplicate.
    [[nodiscard]] bool tooOld(const tcpSegment& seg) const {
        return timestamps && seg.options.timestamp && !seg.has(tcpFlag::rst) &&
               seqLt(seg.options.timestamp->first, tsRecent);
    }
    // Remembers the newest in-order timestamp (only segments at or before what we acknowledged).
    void rememberTimestamp(const tcpSegment& seg, std::int64_t seqPos) {
        if (timestamps && seg.options.timestamp && seqPos <= lastAckSent &&
            seqGe(seg.options.timestamp->first, tsRecent)) {
            tsRecent = seg.options.timestamp->first;
        }
    }

    bool sack = false;
    bool timestamps = false;
    bool windowScale = false;
    std::uint32_t peerMss = 536;
    std::uint32_t tsOffset = 0;
    std::uint32_t tsRecent = 0;     // TS.Recent: the peer's timestamp to echo
    std::int64_t lastAckSent = 0;   // Last.ACK.sent: RCV.NXT in our latest ACK
};

}  // namespace netstack
