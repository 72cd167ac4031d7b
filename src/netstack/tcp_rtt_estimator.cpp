// The round-trip estimate and the retransmission timeout: see tcp_rtt_estimator.h.
#include "netstack/tcp_rtt_estimator.h"

#include <algorithm>

#include "netstack/tcp_defaults.h"

namespace netstack {

namespace {
constexpr duration minRttWindow = std::chrono::seconds(10);
}  // namespace

void tcpRttEstimator::sample(duration sample, timePoint now) {
    if (sample < duration::zero()) return;
    if (!valid_) {
        srtt_ = sample;
        rttvar_ = sample / 2;
        valid_ = true;
    } else {
        duration delta = srtt_ > sample ? srtt_ - sample : sample - srtt_;
        rttvar_ = (3 * rttvar_ + delta) / 4;
        srtt_ = (7 * srtt_ + sample) / 8;
    }
    if (minRtt_ == duration::zero() || sample <= minRtt_ || now - minRttStamp_ > minRttWindow) {
        minRtt_ = sample;
        minRttStamp_ = now;
    }
}

duration tcpRttEstimator::rto() const {
    duration value;
    if (!valid_) {
        value = tcpDefaults::initialRto;
    } else {
        duration variance = std::max<duration>(4 * rttvar_, std::chrono::milliseconds(1));
        // The floor is SRTT plus 200 ms: a fixed floor would fire spuriously on long paths.
        value = std::max(srtt_ + variance, srtt_ + tcpDefaults::minRtoExtra);
    }
    for (int i = 0; i < backoff_ && value < tcpDefaults::maxRto; ++i) value *= 2;
    return std::min(value, tcpDefaults::maxRto);
}

}  // namespace netstack
