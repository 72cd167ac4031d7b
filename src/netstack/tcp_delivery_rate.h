// Delivery-rate sampling for the congestion controller: each segment records, when it is sent, how much had
// been delivered by then; the ACK that delivers it turns the difference into a rate over the interval.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "netstack/scoreboard.h"
#include "netstack/types.h"

namespace netstack {

class tcpDeliveryRate {
public:
    // What the segments delivered by one ACK say (the most recently sent one speaks for them).
    struct sample {
        bool valid = false;
        std::uint64_t priorDelivered = 0;
        timePoint priorTime{};
        duration sendElapsed{};
        duration ackElapsed{};
        bool appLimited = false;
        std::optional<duration> rtt;
    };

    // A fresh ACK: its sample starts empty.
    void beginAck() {
        sample_ = {};
        newlyDelivered_ = 0;
    }
    // The connection is established (or a flight starts from nothing in flight): intervals count from `now`.
    void restart(timePoint now) {
        firstSentTime_ = now;
        deliveredTime_ = now;
    }
    // Records in a segment being sent what has been delivered by now.
    void stamp(sentSegment& s) const {
        s.delivered = delivered_;
        s.deliveredTime = deliveredTime_;
        s.firstSentTime = firstSentTime_;
        s.appLimited = appLimitedUntil_ != 0;
    }
    // A whole segment delivered (cumulatively or by SACK), the first time.
    void onDelivered(const sentSegment& s, timePoint now) {
        auto len = static_cast<std::uint64_t>(s.end - s.start);
        delivered_ += len;
        deliveredTime_ = now;
        newlyDelivered_ += len;
        if (!sample_.valid || s.delivered >= sample_.priorDelivered) {
            sample_.valid = true;
            sample_.priorDelivered = s.delivered;
            sample_.priorTime = s.deliveredTime;
            sample_.appLimited = s.appLimited;
            sample_.sendElapsed = s.sentAt - s.firstSentTime;
            sample_.ackElapsed = now - s.deliveredTime;
            firstSentTime_ = s.sentAt;
        }
        if (!s.retransmitted) sample_.rtt = now - s.sentAt;  // Karn: only never-resent segments give RTT samples
    }
    // Part of a segment delivered: counted, but no rate sample.
    void onPartlyDelivered(std::uint64_t bytes) {
        delivered_ += bytes;
        newlyDelivered_ += bytes;
    }
    // Without SACK, a duplicate ACK in recovery stands for one segment delivered.
    void assumeDelivered(std::uint64_t bytes) { newlyDelivered_ += bytes; }
    // The sender ran out of data with room left: samples until what is in flight now is delivered say
    // nothing about the path's rate.
    void markAppLimited(std::uint64_t inflight) { appLimitedUntil_ = std::max<std::uint64_t>(delivered_ + inflight, 1); }
    void endAppLimitedIfDelivered() {
        if (appLimitedUntil_ != 0 && delivered_ > appLimitedUntil_) appLimitedUntil_ = 0;
    }
    // The rate of this ACK's sample in bytes per second; none for an interval too short to trust.
    [[nodiscard]] std::optional<double> rate(bool haveRtt, duration minRtt) const {
        if (!sample_.valid) return std::nullopt;
        duration interval = std::max(sample_.sendElapsed, sample_.ackElapsed);
        std::uint64_t bytes = delivered_ - sample_.priorDelivered;
        if (interval <= duration::zero() || (haveRtt && interval < minRtt / 2)) return std::nullopt;
        return static_cast<double>(bytes) / std::chrono::duration<double>(interval).count();
    }

    [[nodiscard]] const sample& current() const { return sample_; }
    [[nodiscard]] std::uint64_t delivered() const { return delivered_; }
    [[nodiscard]] std::uint64_t newlyDelivered() const { return newlyDelivered_; }

private:
    sample sample_;
    std::uint64_t newlyDelivered_ = 0;  // by the ACK being processed
    std::uint64_t delivered_ = 0;       // over the connection's life
    timePoint deliveredTime_{};
    timePoint firstSentTime_{};
    std::uint64_t appLimitedUntil_ = 0;
};

}  // namespace netstack
