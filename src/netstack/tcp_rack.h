// RACK-TLP's state: a segment counts as lost once one sent after it has been delivered and a reordering
// window has passed since; a tail-loss probe draws an ACK when the last segments of a flight are lost.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "netstack/scoreboard.h"
#include "netstack/types.h"

namespace netstack {

class tcpRack {
public:
    // A delivered segment, sent at `sentAt`: the newest transmission delivered so far moves forward.
    void onDelivered(timePoint sentAt, std::int64_t end, timePoint now) {
        if (!valid_ || sentAt > xmit_ || (sentAt == xmit_ && end > end_)) {
            xmit_ = sentAt;
            end_ = end;
            rtt_ = now - sentAt;
            valid_ = true;
        }
    }
    [[nodiscard]] bool valid() const { return valid_; }
    // Sent before the newest delivered transmission (the same instant: lower in sequence).
    [[nodiscard]] bool sentBefore(const sentSegment& s) const {
        return s.sentAt < xmit_ || (s.sentAt == xmit_ && s.end <= end_);
    }
    // How long until `s` counts as lost; zero or less: it does now.
    [[nodiscard]] duration remaining(const sentSegment& s, duration reorderWindow, timePoint now) const {
        return s.sentAt + rtt_ + reorderWindow - now;
    }
    // A quarter of the minimum RTT (times the multiplier), at most SRTT. Until the path shows reordering, a
    // recovery already under way waits for none: the repair of each further hole then takes a round trip,
    // not a round trip and a quarter.
    [[nodiscard]] duration reorderWindow(duration minRtt, duration srtt, bool inRecovery) const {
        if (!reorderSeen_ && inRecovery) return duration::zero();
        return std::min<duration>(minRtt / 4 * windowMultiplier_, srtt);
    }

    // A segment newly SACKed: delivered after data sent later, without being resent, means the path reorders.
    void onSacked(const sentSegment& s) {
        if (!s.retransmitted && s.end <= highestSacked_) reorderSeen_ = true;
        highestSacked_ = std::max(highestSacked_, s.end);
    }
    // A duplicate report or an undone recovery: the path reorders, so the window widens for a while.
    void noteReordering() {
        windowMultiplier_ = std::min(windowMultiplier_ + 1, 8);
        reorderSeen_ = true;
        windowPersist_ = 16;
    }
    // A recovery ended: after 16 of them the widened window returns to its base.
    void onRecoveryEnd() {
        if (windowPersist_ > 0 && --windowPersist_ == 0) windowMultiplier_ = 1;
    }
    // A timeout forgets what was SACKed.
    void forgetSacks() { highestSacked_ = 0; }

    // The tail-loss probe: armed by its timer, taken by the next output, answered by new data acknowledged.
    void armProbe() {
        probePending_ = true;
        probeOutstanding_ = true;
    }
    bool takeProbe() { return std::exchange(probePending_, false); }
    void probeAnswered() { probeOutstanding_ = false; }
    [[nodiscard]] bool probeOutstanding() const { return probeOutstanding_; }

private:
    timePoint xmit_{};        // sending time of the newest transmission delivered
    std::int64_t end_ = 0;    // and its end, to order segments sent at the same instant
    duration rtt_{};          // its round trip
    bool valid_ = false;
    int windowMultiplier_ = 1;
    int windowPersist_ = 0;   // recoveries left before the multiplier resets
    bool reorderSeen_ = false;        // the path has shown reordering (or a needless resend)
    std::int64_t highestSacked_ = 0;  // end of the highest segment SACKed
    bool probePending_ = false;
    bool probeOutstanding_ = false;
};

}  // namespace netstack
