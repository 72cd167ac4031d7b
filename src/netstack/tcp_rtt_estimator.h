// A connection's round-trip estimate: the smoothed RTT and its variation (SRTT, RTTVAR), the recent minimum,
// and the retransmission timeout derived from them with its exponential backoff.
#pragma once

#include "netstack/types.h"

namespace netstack {

class tcpRttEstimator {
public:
    // A round trip measured at `now` (a negative one, from a clock step, is ignored).
    void sample(duration rtt, timePoint now);
    // The retransmission timeout, doubled once per backoff step, within its limits.
    [[nodiscard]] duration rto() const;
    // Whether any round trip was measured yet.
    [[nodiscard]] bool valid() const { return valid_; }
    [[nodiscard]] duration srtt() const { return srtt_; }
    // The smallest round trip of the last ten seconds or so (zero before the first sample).
    [[nodiscard]] duration minRtt() const { return minRtt_; }

    // A timeout expired unanswered: the next one waits twice as long.
    void backOff() { ++backoff_; }
    // The peer answered (or the path changed): the timeout is the estimate's again.
    void clearBackoff() { backoff_ = 0; }
    [[nodiscard]] bool backedOff() const { return backoff_ > 0; }

private:
    duration srtt_{};
    duration rttvar_{};
    duration minRtt_{};
    timePoint minRttStamp_{};
    bool valid_ = false;
    int backoff_ = 0;
};

}  // namespace netstack
