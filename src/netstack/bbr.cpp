// A model-based congestion controller in the style of BBR: it estimates the bottleneck bandwidth (windowed
// maximum of delivery-rate samples) and the round-trip propagation time (windowed minimum), paces at a gain
// times the bandwidth and caps the data in flight at a gain times their product. Random loss does not shrink
// the model, which is why it keeps lossy paths full.
#include <algorithm>
#include <deque>

#include "netstack/congestion.h"
#include "netstack/tcp_connection.h"

namespace netstack {

std::unique_ptr<congestionController> makeCubic(std::uint32_t mss, timePoint now);

namespace {

constexpr double highGain = 2.885;  // 2/ln(2): doubles the sending rate every round in startup
constexpr double cycleGains[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr std::uint64_t bandwidthWindowRounds = 10;
constexpr duration rtPropWindow = std::chrono::seconds(10);
constexpr duration probeRttTime = std::chrono::milliseconds(200);
// ACK aggregation: data acknowledged beyond what the bandwidth explains since an epoch began is kept
// as a windowed maximum over 5 to 10 rounds and added to the window, at most 100 ms of bandwidth. On
// a path with a tiny propagation time, a receiver that stalls a few milliseconds (a busy machine)
// would otherwise leave a window of a few segments idle; the epoch restarts after 1 MiB.
constexpr std::uint64_t extraAckedWindowRounds = 5;
constexpr duration extraAckedMaxTime = std::chrono::milliseconds(100);
constexpr std::uint64_t ackEpochResetBytes = std::uint64_t{1} << 20;

class bbr final : public congestionController {
public:
    bbr(std::uint32_t mss, timePoint now)
        : mss_(mss), cwnd_(std::uint64_t{tcpDefaults::initialWindowSegments} * mss), rtPropStamp_(now) {}

    void onAck(const ackSample& s) override {
        bool roundStart = false;
        if (s.priorDelivered >= nextRoundDelivered_) {
            nextRoundDelivered_ = s.delivered;
            ++round_;
            roundStart = true;
        }
        if (s.deliveryRate > 0 && (!s.appLimited || s.deliveryRate >= bandwidth())) addBandwidth(s.deliveryRate);
        updateAckAggregation(s, roundStart);
        bool rtPropExpired = s.now - rtPropStamp_ > rtPropWindow;
        if (s.rtt && *s.rtt > duration::zero() && (rtProp_ == duration::zero() || *s.rtt <= rtProp_ || rtPropExpired)) {
            rtProp_ = *s.rtt;
            rtPropStamp_ = s.now;
        }
        if (roundStart && !filledPipe_ && !s.appLimited && bandwidth() > 0) {
            if (bandwidth() >= fullBw_ * 1.25) {
                fullBw_ = bandwidth();
                fullBwCount_ = 0;
            } else if (++fullBwCount_ >= 3) {
                filledPipe_ = true;
            }
        }
        switch (mode_) {
            case mode::startup:
                if (filledPipe_) mode_ = mode::drain;
                break;
            case mode::drain:
                if (static_cast<double>(s.inflight) <= bdp(1.0)) enterProbeBw(s.now);
                break;
            case mode::probeBw: {
                bool fullLength = s.now - cycleStamp_ > rtProp_;
                double gain = cycleGains[cycleIndex_];
                bool next = gain == 1.0   ? fullLength
                            : gain > 1.0 ? fullLength && (s.bytesLost > 0 || static_cast<double>(s.inflight) >= bdp(gain))
                                         : fullLength || static_cast<double>(s.inflight) <= bdp(1.0);
                if (next) {
                    cycleIndex_ = (cycleIndex_ + 1) % std::size(cycleGains);
                    cycleStamp_ = s.now;
                }
                break;
            }
            case mode::probeRtt: break;
        }
        // Refresh the propagation time now and then by draining the queue briefly.
        if (mode_ != mode::probeRtt && rtPropExpired && rtProp_ > duration::zero()) {
            mode_ = mode::probeRtt;
            priorCwnd_ = std::max(priorCwnd_, cwnd_);
            probeRttDone_.reset();
        }
        if (mode_ == mode::probeRtt) {
            if (!probeRttDone_ && s.inflight <= minCwnd()) {
                probeRttDone_ = s.now + probeRttTime;
                probeRttRoundDone_ = false;
                nextRoundDelivered_ = s.delivered;
            } else if (probeRttDone_) {
                if (roundStart) probeRttRoundDone_ = true;
                if (probeRttRoundDone_ && s.now >= *probeRttDone_) {
                    rtPropStamp_ = s.now;
                    cwnd_ = std::max(cwnd_, priorCwnd_);
                    if (filledPipe_) {
                        enterProbeBw(s.now);
                    } else {
                        mode_ = mode::startup;
                    }
                }
            }
        }
        updateCwnd(s);
    }

    void onEnterRecovery(timePoint, std::uint64_t) override { priorCwnd_ = cwnd_; }
    void onExitRecovery(timePoint) override { cwnd_ = std::max(cwnd_, priorCwnd_); }
    void onRetransmissionTimeout(timePoint, std::uint64_t) override {
        priorCwnd_ = std::max(priorCwnd_, cwnd_);
        cwnd_ = mss_;
    }
    void onUndo() override { cwnd_ = std::max(cwnd_, priorCwnd_); }

    [[nodiscard]] std::uint64_t cwnd() const override {
        return mode_ == mode::probeRtt ? std::min(cwnd_, minCwnd()) : cwnd_;
    }
    [[nodiscard]] std::uint64_t ssthresh() const override { return 0; }
    [[nodiscard]] double pacingRate(duration srtt) const override {
        double bw = bandwidth();
        if (bw <= 0) {
            double seconds = std::chrono::duration<double>(srtt).count();
            return seconds > 0 ? highGain * static_cast<double>(cwnd_) / seconds : 0;
        }
        return gain() * bw;
    }
    [[nodiscard]] bool inSlowStart() const override { return mode_ == mode::startup; }

private:
    enum class mode { startup, drain, probeBw, probeRtt };

    [[nodiscard]] double gain() const {
        switch (mode_) {
            case mode::startup: return highGain;
            case mode::drain: return 1.0 / highGain;
            case mode::probeBw: return cycleGains[cycleIndex_];
            case mode::probeRtt: return 1.0;
        }
        return 1.0;
    }
    [[nodiscard]] double cwndGain() const { return mode_ == mode::probeBw ? 2.0 : highGain; }
    [[nodiscard]] std::uint64_t minCwnd() const { return 4 * std::uint64_t{mss_}; }
    [[nodiscard]] double bandwidth() const { return bw_.empty() ? 0 : bw_.front().second; }
    [[nodiscard]] double bdp(double gain) const {
        return gain * bandwidth() * std::chrono::duration<double>(rtProp_).count();
    }

    void enterProbeBw(timePoint now) {
        mode_ = mode::probeBw;
        cycleIndex_ = 2 + round_ % 6;  // start in a cruising phase, not always the probe
        cycleStamp_ = now;
    }

    // Windowed maximum over the last rounds: a deque kept in decreasing order of bandwidth.
    void addBandwidth(double rate) {
        while (!bw_.empty() && bw_.front().first + bandwidthWindowRounds < round_) bw_.pop_front();
        while (!bw_.empty() && bw_.back().second <= rate) bw_.pop_back();
        bw_.emplace_back(round_, rate);
    }

    void updateAckAggregation(const ackSample& s, bool roundStart) {
        if (roundStart && ++extraAckedRounds_ >= extraAckedWindowRounds) {
            extraAckedRounds_ = 0;
            extraAckedSlot_ ^= 1;
            extraAcked_[extraAckedSlot_] = 0;
        }
        if (s.bytesDelivered == 0 || bandwidth() <= 0) return;
        double expected = bandwidth() * std::chrono::duration<double>(s.now - ackEpochStamp_).count();
        if (static_cast<double>(ackEpochAcked_) <= expected || ackEpochAcked_ + s.bytesDelivered >= ackEpochResetBytes) {
            ackEpochAcked_ = 0;
            ackEpochStamp_ = s.now;
            expected = 0;
        }
        ackEpochAcked_ += s.bytesDelivered;
        auto extra = static_cast<std::uint64_t>(static_cast<double>(ackEpochAcked_) - expected);
        extraAcked_[extraAckedSlot_] = std::max(extraAcked_[extraAckedSlot_], std::min(extra, cwnd_));
    }
    [[nodiscard]] double aggregationAllowance() const {
        if (!filledPipe_) return 0;
        double cap = bandwidth() * std::chrono::duration<double>(extraAckedMaxTime).count();
        return std::min(static_cast<double>(std::max(extraAcked_[0], extraAcked_[1])), cap);
    }

    void updateCwnd(const ackSample& s) {
        double target = bandwidth() > 0 && rtProp_ > duration::zero()
                            ? cwndGain() * bdp(1.0) + 3.0 * mss_ + aggregationAllowance()
                            : static_cast<double>(tcpDefaults::initialWindowSegments * mss_);
        auto targetBytes = static_cast<std::uint64_t>(target);
        if (filledPipe_) {
            cwnd_ = std::min(cwnd_ + s.bytesDelivered, std::max(targetBytes, minCwnd()));
        } else if (cwnd_ < targetBytes || s.delivered < tcpDefaults::initialWindowSegments * mss_) {
            cwnd_ += s.bytesDelivered;
        }
        cwnd_ = std::max(cwnd_, minCwnd());
    }

    std::uint32_t mss_;
    std::uint64_t cwnd_;
    std::uint64_t priorCwnd_ = 0;
    mode mode_ = mode::startup;
    std::deque<std::pair<std::uint64_t, double>> bw_;
    duration rtProp_{};
    timePoint rtPropStamp_;
    std::uint64_t round_ = 0;
    std::uint64_t nextRoundDelivered_ = 0;
    double fullBw_ = 0;
    int fullBwCount_ = 0;
    bool filledPipe_ = false;
    std::size_t cycleIndex_ = 0;
    timePoint cycleStamp_{};
    std::optional<timePoint> probeRttDone_;
    bool probeRttRoundDone_ = false;
    timePoint ackEpochStamp_{};
    std::uint64_t ackEpochAcked_ = 0;
    std::uint64_t extraAcked_[2] = {0, 0};
    std::size_t extraAckedSlot_ = 0;
    std::uint64_t extraAckedRounds_ = 0;
};

}  // namespace

std::unique_ptr<congestionController> makeCongestionController(congestionControl kind, std::uint32_t mss,
                                                              timePoint now) {
    if (kind == congestionControl::cubic) return makeCubic(mss, now);
    return std::make_unique<bbr>(mss, now);
}

}  // namespace netstack
