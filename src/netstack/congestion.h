// The congestion controller seam: the connection reports acknowledgements (with a delivery-rate sample),
// loss episodes, timeouts and undo; the controller answers with a window and a pacing rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "netstack/types.h"

namespace netstack {

struct ackSample {
    timePoint now;
    std::uint64_t bytesDelivered = 0;  // newly acknowledged, cumulatively or by SACK
    std::uint64_t bytesLost = 0;       // newly marked lost
    std::uint64_t inflight = 0;        // after this ACK
    std::uint64_t delivered = 0;       // running total of delivered bytes
    std::uint64_t priorDelivered = 0;  // total delivered when the sampled segment was sent (round counting)
    double deliveryRate = 0;           // bytes per second; 0 when this ACK gives no valid sample
    bool appLimited = false;           // the sample was taken while the application had nothing to send
    std::optional<duration> rtt;       // the newest RTT sample
    duration minRtt{};
    duration srtt{};
    bool inRecovery = false;
};

class congestionController {
public:
    virtual ~congestionController() = default;
    virtual void onAck(const ackSample& sample) = 0;
    // A loss episode begins (fast recovery). `inflight` is the data in flight before the loss was counted.
    virtual void onEnterRecovery(timePoint now, std::uint64_t inflight) = 0;
    virtual void onExitRecovery(timePoint now) = 0;
    virtual void onRetransmissionTimeout(timePoint now, std::uint64_t inflight) = 0;
    // Every retransmission of the last episode proved unnecessary: restore the state from before it.
    virtual void onUndo() = 0;
    [[nodiscard]] virtual std::uint64_t cwnd() const = 0;
    // The threshold the window falls to in recovery (proportional rate reduction aims at it); 0 when the
    // controller does not reduce on loss.
    [[nodiscard]] virtual std::uint64_t ssthresh() const = 0;
    // Bytes per second; 0 means no pacing.
    [[nodiscard]] virtual double pacingRate(duration srtt) const = 0;
    [[nodiscard]] virtual bool inSlowStart() const = 0;
    // Bytes the controller holds, for the memory budget.
    [[nodiscard]] virtual std::size_t memoryUsed() const = 0;
};

[[nodiscard]] std::unique_ptr<congestionController> makeCongestionController(congestionControl kind,
                                                                            std::uint32_t mss, timePoint now);

}  // namespace netstack
