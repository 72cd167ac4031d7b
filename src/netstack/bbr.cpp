// A model-based congestion controller in the style of BBR: it estimates the bottleneck bandwidth (windowed
// maximum of delivery-rate samples) and the round-trip propagation time (windowed minimum), paces at a gain
// times the bandwidth and caps the data in flight near their product. Random loss does not shrink the model,
// which is why it keeps lossy paths full. Sustained loss does: a round that loses more than a threshold (set
// above what random loss of a few percent produces) bounds the data in flight, for the long term (inflightHi,
// raised again by probing) and for the rest of the probing cycle (inflightLo). Outside the probe the cap is the
// estimated product plus a fixed headroom: flows sharing a queue each keep the same few segments in it, which
// draws their rates together (a headroom proportional to each flow's own rate would keep any split).
#include <algorithm>
#include <array>
#include <limits>

#include "netstack/congestion.h"
#include "netstack/tcp_connection.h"

namespace netstack {

std::unique_ptr<congestionController> makeCubic(std::uint32_t mss, timePoint now);

namespace {

constexpr double highGain = 2.885;  // 2/ln(2): doubles the sending rate every round in startup
constexpr double cycleGains[] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr std::size_t bandwidthWindowRounds = 10;
constexpr duration rtPropWindow = std::chrono::seconds(5);
constexpr duration probeRttTime = std::chrono::milliseconds(200);
// A round losing more than this share of what it carried, and at least lossEventsMin segments, is loss from
// our own excess: random loss of 2 % stays far below it even in short rounds.
constexpr double lossThreshold = 0.05;
constexpr std::uint64_t lossEventsMin = 8;
constexpr std::uint64_t lossEarlyCarried = 400;
constexpr double betaLo = 0.7;   // the short-term bound after a lossy round
constexpr double betaHi = 0.85;  // the long-term bound, cut more gently
constexpr double headroomSegments = 16;  // the same for every flow, whatever its rate
constexpr std::uint64_t unbounded = std::numeric_limits<std::uint64_t>::max();
// ACK aggregation: data acknowledged beyond what the bandwidth explains since an epoch began is kept
// as a windowed maximum over 5 to 10 rounds and added to the window, at most 100 ms of bandwidth. On
// a path with a tiny propagation time, a receiver that stalls a few milliseconds (a busy machine)
// would otherwise leave a window of a few segments idle; the epoch restarts after 1 MiB. Paths whose
// propagation time is longer than such stalls get nothing: their window already covers them, and
// more window only adds to what a lossy queue drops.
constexpr std::uint64_t extraAckedWindowRounds = 5;
constexpr duration extraAckedMaxTime = std::chrono::milliseconds(100);
constexpr duration aggregationPathLimit = std::chrono::milliseconds(10);
constexpr std::uint64_t ackEpochResetBytes = std::uint64_t{1} << 20;

class bbr final : public congestionController {
public:
    bbr(std::uint32_t mss, timePoint now)
        : mss_(mss), cwnd_(std::uint64_t{tcpDefaults::initialWindowSegments} * mss), rtPropStamp_(now), probeStep_(mss) {}

    void onAck(const ackSample& s) override {
        bool roundStart = false;
        if (s.priorDelivered >= nextRoundDelivered_) {
            endRound();
            nextRoundDelivered_ = s.delivered;
            ++round_;
            roundStart = true;
        }
        roundLost_ += s.bytesLost;
        roundDelivered_ += s.bytesDelivered;
        roundMaxInflight_ = std::max(roundMaxInflight_, s.inflight + s.bytesDelivered);
        // Act on our own excess as soon as the round shows it, not a round later. Early in a round the
        // share is taken of at least what is in flight (losses are found in bursts across the flight) and a
        // few hundred segments, so that random loss cannot look like excess.
        if (round_ >= quietUntilRound_ && lossTooHigh(std::max(s.inflight + roundLost_, lossEarlyCarried * mss_))) {
            boundInflight();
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
                if (static_cast<double>(s.inflight) <= std::min(bdp(1.0), static_cast<double>(inflightHi_))) {
                    enterProbeBw(s.now);
                }
                break;
            case mode::probeBw: advanceCycle(s); break;
            case mode::probeRtt: break;
        }
        // Refresh the propagation time now and then by draining the queue briefly.
        if (mode_ != mode::probeRtt && rtPropExpired && rtProp_ > duration::zero()) {
            mode_ = mode::probeRtt;
            priorCwnd_ = std::max(priorCwnd_, cwnd_);
            probeRttDone_.reset();
        }
        if (mode_ == mode::probeRtt) {
            if (!probeRttDone_ && s.inflight <= probeRttCwnd()) {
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

    void onEnterRecovery(timePoint, std::uint64_t) override {
        priorCwnd_ = cwnd_;
        beforeEpisode_ = bounds{inflightHi_, inflightLo_};
    }
    void onExitRecovery(timePoint) override { cwnd_ = std::max(cwnd_, priorCwnd_); }
    void onRetransmissionTimeout(timePoint, std::uint64_t) override {
        priorCwnd_ = std::max(priorCwnd_, cwnd_);
        beforeEpisode_ = bounds{inflightHi_, inflightLo_};
        cwnd_ = mss_;
    }
    void onUndo() override {
        // The losses were not real: neither the window nor the bounds they set stand.
        cwnd_ = std::max(cwnd_, priorCwnd_);
        inflightHi_ = std::max(inflightHi_, beforeEpisode_.hi);
        inflightLo_ = std::max(inflightLo_, beforeEpisode_.lo);
    }

    [[nodiscard]] std::uint64_t cwnd() const override {
        std::uint64_t bounded = std::min({cwnd_, inflightHi_, inflightLo_});
        bounded = std::max(bounded, minCwnd());
        return mode_ == mode::probeRtt ? std::min(bounded, probeRttCwnd()) : bounded;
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
    [[nodiscard]] std::size_t memoryUsed() const override { return sizeof(*this); }

private:
    enum class mode { startup, drain, probeBw, probeRtt };
    struct bounds {
        std::uint64_t hi = unbounded;
        std::uint64_t lo = unbounded;
    };

    [[nodiscard]] double gain() const {
        switch (mode_) {
            case mode::startup: return highGain;
            case mode::drain: return 1.0 / highGain;
            case mode::probeBw: return cycleGains[cycleIndex_];
            case mode::probeRtt: return 1.0;
        }
        return 1.0;
    }
    // Room to probe while probing; otherwise just the estimated product (plus the fixed headroom).
    [[nodiscard]] double cwndGain() const {
        if (mode_ != mode::probeBw) return highGain;
        return cycleGains[cycleIndex_] > 1.0 ? 2.0 : 1.0;
    }
    [[nodiscard]] std::uint64_t minCwnd() const { return 4 * std::uint64_t{mss_}; }
    // Half the estimated path in flight keeps most of the rate while the queue drains.
    [[nodiscard]] std::uint64_t probeRttCwnd() const {
        return std::max(minCwnd(), static_cast<std::uint64_t>(bdp(0.5)));
    }
    [[nodiscard]] double bandwidth() const { return *std::max_element(bwByRound_.begin(), bwByRound_.end()); }
    [[nodiscard]] double bdp(double gain) const {
        return gain * bandwidth() * std::chrono::duration<double>(rtProp_).count();
    }

    void enterProbeBw(timePoint now) {
        mode_ = mode::probeBw;
        cycleIndex_ = 2 + round_ % 6;  // start in a cruising phase, not always the probe
        cycleStamp_ = now;
    }

    void advanceCycle(const ackSample& s) {
        bool fullLength = s.now - cycleStamp_ > rtProp_;
        double phaseGain = cycleGains[cycleIndex_];
        bool next = phaseGain == 1.0   ? fullLength
                    : phaseGain > 1.0 ? fullLength && (s.bytesLost > 0 || static_cast<double>(s.inflight) >= bdp(phaseGain))
                                      : fullLength || static_cast<double>(s.inflight) <= bdp(1.0);
        if (!next) return;
        cycleIndex_ = (cycleIndex_ + 1) % std::size(cycleGains);
        cycleStamp_ = s.now;
        // A new probe for bandwidth may use what the last lossy round forbade for the rest of its cycle.
        if (cycleGains[cycleIndex_] > 1.0) inflightLo_ = unbounded;
    }

    // Was the loss of this round our own excess?
    [[nodiscard]] bool lossTooHigh(std::uint64_t atLeast = 0) const {
        std::uint64_t carried = std::max(roundDelivered_ + roundLost_, atLeast);
        return roundLost_ >= lossEventsMin * mss_ &&
               static_cast<double>(roundLost_) > lossThreshold * static_cast<double>(carried);
    }

    // Bounds what may be in flight after a round with too much loss: in startup the pipe is full; later
    // the long-term bound eases down and the short-term one falls for the rest of the cycle.
    void boundInflight() {
        // The next round still carries what was sent before this answer: its losses are the same excess.
        quietUntilRound_ = round_ + 2;
        probeStep_ = mss_;
        std::uint64_t latest = std::max(roundDelivered_, minCwnd());
        if (!filledPipe_) {
            filledPipe_ = true;
            inflightHi_ = std::max(latest, static_cast<std::uint64_t>(bdp(1.0)));
            return;
        }
        std::uint64_t hi = inflightHi_ == unbounded ? roundMaxInflight_ : inflightHi_;
        inflightHi_ = std::max(latest, static_cast<std::uint64_t>(betaHi * static_cast<double>(hi)));
        std::uint64_t lo = std::min({inflightLo_, cwnd_, roundMaxInflight_});
        inflightLo_ = std::max(latest, static_cast<std::uint64_t>(betaLo * static_cast<double>(lo)));
    }

    // The round that just ended: if it ran into the long-term bound without too much loss, raise the bound
    // (by more each round that it holds).
    void endRound() {
        bool quiet = round_ < quietUntilRound_;
        if (!quiet && lossTooHigh()) boundInflight();
        if (!quiet && inflightHi_ != unbounded && roundMaxInflight_ + mss_ >= inflightHi_ &&
            mode_ == mode::probeBw) {
            inflightHi_ += probeStep_;
            probeStep_ = std::min(2 * probeStep_, std::max<std::uint64_t>(inflightHi_ / 4, mss_));
        }
        roundLost_ = 0;
        roundDelivered_ = 0;
        roundMaxInflight_ = 0;
    }

    // Windowed maximum over the last rounds: the largest sample of each round, in a ring by round.
    void addBandwidth(double rate) {
        while (bwRound_ < round_) {
            ++bwRound_;
            bwByRound_[bwRound_ % bandwidthWindowRounds] = 0;
        }
        auto& slot = bwByRound_[round_ % bandwidthWindowRounds];
        slot = std::max(slot, rate);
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
        if (!filledPipe_ || rtProp_ >= aggregationPathLimit) return 0;
        double cap = bandwidth() * std::chrono::duration<double>(extraAckedMaxTime).count();
        return std::min(static_cast<double>(std::max(extraAcked_[0], extraAcked_[1])), cap);
    }

    void updateCwnd(const ackSample& s) {
        double target = bandwidth() > 0 && rtProp_ > duration::zero()
                            ? cwndGain() * bdp(1.0) + headroomSegments * mss_ + aggregationAllowance()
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
    std::array<double, bandwidthWindowRounds> bwByRound_{};
    std::uint64_t bwRound_ = 0;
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
    // Loss response.
    std::uint64_t roundLost_ = 0;
    std::uint64_t roundDelivered_ = 0;
    std::uint64_t roundMaxInflight_ = 0;
    std::uint64_t inflightHi_ = unbounded;
    std::uint64_t inflightLo_ = unbounded;
    std::uint64_t probeStep_;
    std::uint64_t quietUntilRound_ = 0;  // no new bound before this round
    bounds beforeEpisode_;
    // ACK aggregation.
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
