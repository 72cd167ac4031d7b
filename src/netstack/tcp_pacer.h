// A connection's pacing: segments leave at the congestion controller's rate, with credit for a short burst so
// the timer's own latency does not become the limit.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "netstack/types.h"

namespace netstack {

class tcpPacer {
public:
    // True when the next segment must wait for the release. Waking for every single segment would cost a
    // timer and a wake-up per packet: the sender sleeps half the burst credit past the release, so several
    // go at once and the rate is kept on average.
    bool holds(double rate, std::uint32_t mss, timePoint now) {
        if (now >= next_) return false;
        blocked_ = true;
        slack_ = burst(rate, mss) / 2;
        return true;
    }
    // One segment of `length` bytes went: the release moves on by length / rate.
    void charge(double rate, std::uint32_t mss, std::int64_t length, timePoint now) {
        duration credit = burst(rate, mss);
        if (next_ < now - credit) next_ = now - credit;
        next_ += std::chrono::duration_cast<duration>(std::chrono::duration<double>(static_cast<double>(length) / rate));
    }
    // Each output starts unblocked; holds() blocks it again.
    void beginOutput() { blocked_ = false; }
    // When a blocked sender wants to run again.
    [[nodiscard]] std::optional<timePoint> wakeAt() const {
        return blocked_ ? std::optional<timePoint>(next_ + slack_) : std::nullopt;
    }

private:
    // The burst credit: 16 segments, or a millisecond's worth at high rates.
    static duration burst(double rate, std::uint32_t mss) {
        return std::max<duration>(
            std::chrono::duration_cast<duration>(std::chrono::duration<double>(16.0 * mss / rate)),
            std::chrono::milliseconds(1));
    }

    timePoint next_{};  // when the next segment may leave
    duration slack_{};  // how long past next_ a blocked sender sleeps, to send a few at once
    bool blocked_ = false;
};

}  // namespace netstack
