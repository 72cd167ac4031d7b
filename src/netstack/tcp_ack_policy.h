// When a connection acknowledges: at once for a hole filled, data out of order, every second full segment
// and the first segments of a connection (quick ACKs, so the sender's window opens fast); otherwise after the
// delayed-ACK wait. Challenge ACKs (answers to a suspicious RST or SYN) are limited per second, so a forger
// cannot make us send without bound.
#pragma once

#include <optional>

#include "netstack/tcp_defaults.h"
#include "netstack/types.h"

namespace netstack {

class tcpAckPolicy {
public:
    // An ACK goes with the next output.
    void sendNow() { now_ = true; }
    [[nodiscard]] bool immediate() const { return now_; }
    // An ACK is to go at `now`, at once or because the delayed one is due.
    [[nodiscard]] bool due(timePoint now) const { return now_ || (delayedAt_ && now >= *delayedAt_); }
    [[nodiscard]] const std::optional<timePoint>& delayedAt() const { return delayedAt_; }
    // The timers ran at `now`: a delayed ACK that is due goes with the next output.
    void onTimer(timePoint now) {
        if (delayedAt_ && now >= *delayedAt_) now_ = true;
    }

    // In-order data arrived: `fullSegment` when it was a full-sized segment, `filledHole` when it closed a gap.
    void onInOrderData(bool fullSegment, bool filledHole, timePoint now) {
        if (filledHole) now_ = true;  // tell the sender at once
        if (fullSegment) ++segmentsSinceAck_;
        if (segmentsSinceAck_ >= 2) now_ = true;
        if (quickAcks_ > 0) {
            --quickAcks_;
            now_ = true;
        }
        if (!now_ && !delayedAt_) delayedAt_ = now + tcpDefaults::delayedAck;
    }
    // A segment carrying our ACK went; `complete` when it carried every SACK block due (otherwise a pure ACK
    // with the rest follows at once).
    void sent(bool complete) {
        now_ = !complete;
        delayedAt_.reset();
        segmentsSinceAck_ = 0;
    }
    // The connection closed: nothing more is acknowledged.
    void cancel() {
        now_ = false;
        delayedAt_.reset();
    }

    // Whether a challenge ACK may go at `now`; counts it when so.
    bool allowChallenge(timePoint now) {
        if (now - challengeWindowStart_ >= std::chrono::seconds(1)) {
            challengeWindowStart_ = now;
            challengesThisSecond_ = 0;
        }
        if (challengesThisSecond_ >= tcpDefaults::challengeAcksPerSecond) return false;
        ++challengesThisSecond_;
        return true;
    }

private:
    bool now_ = false;
    std::optional<timePoint> delayedAt_;
    int segmentsSinceAck_ = 0;  // full segments received since our last ACK
    int quickAcks_ = tcpDefaults::quickAckSegments;
    int challengesThisSecond_ = 0;
    timePoint challengeWindowStart_{};
};

}  // namespace netstack
