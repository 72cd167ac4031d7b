// CUBIC congestion control in bytes: slow start that ends early on a rise in delay, cubic growth since the last reduction with a Reno-friendly
// floor, multiplicative decrease by 0.7, fast convergence, and undo of a spurious reduction.
#include <algorithm>
#include <cmath>
#include <limits>

#include "netstack/congestion.h"
#include "netstack/tcp_connection.h"

namespace netstack {

namespace {

constexpr double cubicC = 0.4;
constexpr double beta = 0.7;

class cubic final : public congestionController {
public:
    cubic(std::uint32_t mss, timePoint) : mss_(mss), cwnd_(std::uint64_t{tcpDefaults::initialWindowSegments} * mss) {}

    void onAck(const ackSample& sample) override {
        if (sample.inRecovery || (sample.appLimited && sample.inflight + 2 * mss_ < cwnd_)) return;
        std::uint64_t acked = sample.bytesDelivered;
        if (acked == 0) return;
        if (cwnd_ < ssthresh_) {
            if (delayIncreased(sample)) {
                ssthresh_ = cwnd_;  // the queue is building: leave slow start before it overflows
                return;
            }
            // Slow start, counting bytes so that stretch ACKs still double the window per round trip.
            cwnd_ += std::min<std::uint64_t>(acked, 2 * std::uint64_t{mss_} * 8);
            return;
        }
        if (!epochStart_) {
            epochStart_ = sample.now;
            if (wMax_ < cwnd_) {
                wMax_ = static_cast<double>(cwnd_);
                k_ = 0;
            } else {
                k_ = std::cbrt((wMax_ - static_cast<double>(cwnd_)) / mss_ / cubicC);
            }
            wEst_ = static_cast<double>(cwnd_);
        }
        double rtt = std::chrono::duration<double>(sample.minRtt).count();
        double t = std::chrono::duration<double>(sample.now - *epochStart_).count() + rtt;
        double target = (cubicC * std::pow(t - k_, 3) * mss_) + wMax_;
        double cwnd = static_cast<double>(cwnd_);
        target = std::clamp(target, cwnd, 1.5 * cwnd);
        // The Reno-friendly estimate keeps CUBIC at least as fast as Reno on short paths.
        wEst_ += (3.0 * (1 - beta) / (1 + beta)) * static_cast<double>(acked) * mss_ / cwnd;
        double next = std::max(target, wEst_);
        if (next > cwnd) {
            pending_ += (next - cwnd) * static_cast<double>(acked) / cwnd;
            auto grow = static_cast<std::uint64_t>(pending_);
            cwnd_ += grow;
            pending_ -= static_cast<double>(grow);
        }
    }

    void onEnterRecovery(timePoint, std::uint64_t inflight) override {
        save();
        epochStart_.reset();
        double cwnd = static_cast<double>(std::max(cwnd_, inflight / 2));
        // Fast convergence: release bandwidth to newer flows when the window keeps falling.
        wMax_ = cwnd < wMax_ ? cwnd * (1 + beta) / 2 : cwnd;
        ssthresh_ = std::max<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(cwnd_) * beta),
                                            2 * std::uint64_t{mss_});
    }

    void onExitRecovery(timePoint) override { cwnd_ = std::max<std::uint64_t>(ssthresh_, 2 * std::uint64_t{mss_}); }

    void onRetransmissionTimeout(timePoint, std::uint64_t inflight) override {
        save();
        epochStart_.reset();
        wMax_ = static_cast<double>(cwnd_);
        ssthresh_ = std::max<std::uint64_t>(
            static_cast<std::uint64_t>(static_cast<double>(std::max(cwnd_, inflight)) * beta),
            2 * std::uint64_t{mss_});
        cwnd_ = mss_;
    }

    void onUndo() override {
        if (!saved_) return;
        cwnd_ = std::max(cwnd_, savedCwnd_);
        ssthresh_ = std::max(ssthresh_, savedSsthresh_);
        wMax_ = savedWMax_;
        epochStart_.reset();
        saved_ = false;
    }

    [[nodiscard]] std::uint64_t cwnd() const override { return cwnd_; }
    [[nodiscard]] std::uint64_t ssthresh() const override {
        return ssthresh_ == std::numeric_limits<std::uint64_t>::max() ? 0 : ssthresh_;
    }
    [[nodiscard]] double pacingRate(duration srtt) const override {
        double seconds = std::chrono::duration<double>(srtt).count();
        if (seconds <= 0) return 0;
        return (cwnd_ < ssthresh_ ? 2.0 : 1.2) * static_cast<double>(cwnd_) / seconds;
    }
    [[nodiscard]] bool inSlowStart() const override { return cwnd_ < ssthresh_; }
    [[nodiscard]] std::size_t memoryUsed() const override { return sizeof(*this); }

private:
    // The round-trip rise test of HyStart++: per round, compare the smallest RTT seen in its first samples
    // with the previous round's; a rise beyond an eighth (clamped to 4..16 ms) means a queue is forming.
    bool delayIncreased(const ackSample& sample) {
        if (sample.priorDelivered >= roundEnd_) {
            roundEnd_ = sample.delivered;
            lastRoundMinRtt_ = currentRoundMinRtt_;
            currentRoundMinRtt_.reset();
            roundSamples_ = 0;
        }
        if (!sample.rtt) return false;
        ++roundSamples_;
        if (!currentRoundMinRtt_ || *sample.rtt < *currentRoundMinRtt_) currentRoundMinRtt_ = sample.rtt;
        if (roundSamples_ < 8 || !lastRoundMinRtt_ || !currentRoundMinRtt_) return false;
        duration threshold = std::clamp<duration>(*lastRoundMinRtt_ / 8, std::chrono::milliseconds(4),
                                                  std::chrono::milliseconds(16));
        return *currentRoundMinRtt_ >= *lastRoundMinRtt_ + threshold;
    }

    void save() {
        savedCwnd_ = cwnd_;
        savedSsthresh_ = ssthresh_;
        savedWMax_ = wMax_;
        saved_ = true;
    }

    std::uint32_t mss_;
    std::uint64_t cwnd_;
    std::uint64_t ssthresh_ = std::numeric_limits<std::uint64_t>::max();
    double wMax_ = 0;
    double k_ = 0;
    double wEst_ = 0;
    double pending_ = 0;
    std::optional<timePoint> epochStart_;
    std::uint64_t roundEnd_ = 0;
    std::optional<duration> lastRoundMinRtt_;
    std::optional<duration> currentRoundMinRtt_;
    int roundSamples_ = 0;
    bool saved_ = false;
    std::uint64_t savedCwnd_ = 0;
    std::uint64_t savedSsthresh_ = 0;
    double savedWMax_ = 0;
};

}  // namespace

std::unique_ptr<congestionController> makeCubic(std::uint32_t mss, timePoint now) {
    return std::make_unique<cubic>(mss, now);
}

}  // namespace netstack
