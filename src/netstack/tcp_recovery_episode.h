// A connection's recovery episode: from the loss that starts it until the recovery point (what was the
// highest sent then) is acknowledged. A fast recovery sends in step with deliveries (proportional rate
// reduction) so the window shrinks to the controller's new threshold without a stall; after a timeout the
// window regrows at once. Without SACK, duplicate ACKs in a row stand in as the loss signal.
#pragma once

#include <algorithm>
#include <cstdint>

namespace netstack {

class tcpRecoveryEpisode {
public:
    // A fast recovery to `point`, with `priorInflight` bytes in flight before the ACK that found the loss.
    void begin(std::int64_t point, std::uint64_t priorInflight) {
        active_ = true;
        afterTimeout_ = false;
        point_ = point;
        prrDelivered_ = 0;
        prrOut_ = 0;
        recoverFs_ = priorInflight;
    }
    // A retransmission timeout: everything up to `point` goes again.
    void beginAfterTimeout(std::int64_t point) {
        active_ = true;
        afterTimeout_ = true;
        point_ = point;
    }
    // Ended at the recovery point, or undone.
    void end() {
        active_ = false;
        afterTimeout_ = false;
    }
    [[nodiscard]] bool active() const { return active_; }
    // A fast recovery, where sending follows the rate reduction.
    [[nodiscard]] bool reducing() const { return active_ && !afterTimeout_; }
    [[nodiscard]] std::int64_t point() const { return point_; }

    // An ACK in the episode delivered `bytes`.
    void onDelivered(std::uint64_t bytes) {
        prrDelivered_ += bytes;
        lastDelivered_ = bytes;
    }
    // `bytes` went out (new or resent).
    void onSent(std::uint64_t bytes) {
        if (active_) prrOut_ += bytes;
    }
    // What a fast recovery may send now, in step with deliveries: while more than `ssthresh` is in flight,
    // the share of what was delivered that brings the flight down to it by the episode's end; below it, what
    // was delivered plus a segment, up to the threshold. A lost segment waiting goes first in any case.
    [[nodiscard]] std::uint64_t quota(std::uint64_t pipe, std::uint64_t ssthresh, std::uint64_t mss,
                                      bool lostWaiting) const {
        std::uint64_t quota;
        if (pipe > ssthresh) {
            std::uint64_t target = recoverFs_ == 0 ? 0 : (prrDelivered_ * ssthresh + recoverFs_ - 1) / recoverFs_;
            quota = target > prrOut_ ? target - prrOut_ : 0;
        } else {
            std::uint64_t limit = std::max(prrDelivered_ > prrOut_ ? prrDelivered_ - prrOut_ : 0, lastDelivered_) + mss;
            quota = std::min(ssthresh - pipe, limit);
        }
        if (prrOut_ == 0 && lostWaiting) quota = std::max(quota, mss);
        return quota;
    }

    // Without SACK: one more duplicate ACK in a row; returns how many now.
    int duplicateAck() { return ++dupAcks_; }
    // New data acknowledged: the run of duplicates ends.
    void newDataAcked() { dupAcks_ = 0; }
    // Limited transmit: outside recovery, the first two duplicate ACKs each let one new segment out.
    [[nodiscard]] std::uint64_t limitedTransmitSegments() const {
        return !active_ && dupAcks_ > 0 ? static_cast<std::uint64_t>(std::min(dupAcks_, 2)) : 0;
    }

private:
    bool active_ = false;
    bool afterTimeout_ = false;
    std::int64_t point_ = 0;            // the recovery point: the episode ends once SND.UNA reaches it
    std::uint64_t prrDelivered_ = 0;    // bytes delivered during the episode
    std::uint64_t prrOut_ = 0;          // bytes sent during the episode
    std::uint64_t recoverFs_ = 0;       // bytes in flight when it began
    std::uint64_t lastDelivered_ = 0;   // what the latest ACK delivered
    int dupAcks_ = 0;                   // duplicate ACKs in a row
};

}  // namespace netstack
