// Receive-buffer auto-tuning: once per round trip, as the receiver sees it, the buffer limit is sized from
// what the application consumed in that round trip.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "netstack/types.h"

namespace netstack {

class tcpReceiveTuning {
public:
    // Established (or created): the first round counts from `now`.
    void restart(timePoint now) { start_ = now; }
    void onRead(std::uint64_t bytes) { copied_ += bytes; }
    // The receiver's view of the round trip: a connection that only receives never gets an RTT sample of its
    // own, and the handshake's may be stale after a change of path. Each new echo of our timestamp on a full
    // segment is one sample (the peer echoes our latest ACK); true when `echo` is new.
    bool takeEcho(std::uint32_t echo) {
        if (echo == lastEcho_) return false;
        lastEcho_ = echo;
        return true;
    }
    // A sample `elapsedMs` after our timestamp left, smoothed like SRTT.
    void addRttSample(std::int32_t elapsedMs) {
        duration sample = std::chrono::milliseconds(std::max(elapsedMs, 1));
        rtt_ = rtt_ == duration::zero() ? sample : rtt_ + (sample - rtt_) / 8;
    }
    // The limit the buffer should grow to, once a round trip has passed and the reader consumed more in it than
    // in any before; none otherwise. `srtt` stands in while the receiver has no round trip of its own.
    std::optional<double> wantedLimit(timePoint now, duration srtt, std::uint32_t mss, std::uint64_t initialWindow) {
        duration rtt = rtt_ != duration::zero() ? rtt_ : srtt;
        if (rtt == duration::zero()) rtt = std::chrono::milliseconds(1);
        if (now - start_ < rtt) return std::nullopt;
        // Dynamic right-sizing: twice what the application consumed in one round trip (a lost segment holds a
        // round trip of data behind it), and twice more of any growth since the last round, since the window
        // advertised now is used a round trip later by a sender that may still be doubling its rate.
        std::uint64_t copied = copied_;
        copied_ = 0;
        start_ = now;
        if (copied <= space_) return std::nullopt;
        double wanted = static_cast<double>(copied * 2 + 16 * mss);
        // Growth is measured against at least an initial window: a reader's first few bytes are no rate, and
        // growth relative to them would open the whole buffer to a reader that may pause next.
        const auto baseline = std::max<std::uint64_t>(space_, initialWindow);
        if (space_ > 0) wanted += 2 * wanted * static_cast<double>(copied - space_) / static_cast<double>(baseline);
        space_ = copied;
        return wanted;
    }

private:
    timePoint start_{};
    std::uint64_t copied_ = 0;  // read by the application since start_
    std::uint64_t space_ = 0;   // the most consumed in one round trip so far
    duration rtt_{};            // the round trip seen from the receiving side (timestamps), smoothed
    std::uint32_t lastEcho_ = 0;
};

}  // namespace netstack
