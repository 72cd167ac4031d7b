// One TCP connection as a pure state machine: segments, user calls and timer expiries go in with the time;
// segments to send come out through a sink, and nextWakeup() says when to call again. No I/O, no clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "netstack/byte_ring.h"
#include "netstack/congestion.h"
#include "netstack/scoreboard.h"
#include "netstack/tcp_ack_policy.h"
#include "netstack/tcp_agreed_options.h"
#include "netstack/tcp_defaults.h"
#include "netstack/tcp_delivery_rate.h"
#include "netstack/tcp_pacer.h"
#include "netstack/tcp_rack.h"
#include "netstack/tcp_receive_side.h"
#include "netstack/tcp_receive_tuning.h"
#include "netstack/tcp_recovery_episode.h"
#include "netstack/tcp_rtt_estimator.h"
#include "netstack/tcp_send_side.h"
#include "netstack/tcp_undo.h"
#include "netstack/types.h"
#include "netstack/wire.h"

namespace netstack {

enum class tcpState { closed, synSent, synReceived, established, finWait1, finWait2, closeWait, closing, lastAck,
                      timeWait };
[[nodiscard]] const char* stateName(tcpState state);

// Memory shared by all connections of a stack, counting every byte each one holds (buffers, bookkeeping,
// the connection itself). Buffer limits grow only while the total stays under three quarters of the limit;
// past the limit, out-of-order data is dropped and new connections are refused.
struct bufferBudget {
    std::size_t limit = std::size_t{256} << 20;
    std::size_t used = 0;
    [[nodiscard]] bool allows(std::size_t more) const { return used + more <= limit / 4 * 3; }
    [[nodiscard]] bool exceeded() const { return used > limit; }
};

struct connectionConfig {
    std::uint32_t mss = tcpDefaults::mss;  // the largest segment we accept (advertised) and send
    congestionControl congestion = congestionControl::bbr;
    std::size_t receiveBufferInitial = tcpDefaults::receiveBufferInitial;
    std::size_t receiveBufferMax = tcpDefaults::receiveBufferMax;
    std::size_t sendBufferInitial = tcpDefaults::sendBufferInitial;
    std::size_t sendBufferMax = tcpDefaults::sendBufferMax;
    bool sack = true;
    bool timestamps = true;
    bool windowScaling = true;
    bool noDelay = true;  // false: Nagle's algorithm
    // Silence from the peer, with nothing in flight, before the first keep-alive probe; zero: none.
    duration keepAliveIdle = duration::zero();
    std::shared_ptr<bufferBudget> budget;  // none: growth limited only by the maxima above

    // This configuration with an application's choices applied; buffer limits are kept within sane bounds.
    [[nodiscard]] connectionConfig with(const tcpConnOptions& options) const;
};

// Receives the segments a connection emits. The payload comes in up to two pieces (the send queue is a ring).
class segmentSink {
public:
    virtual ~segmentSink() = default;
    virtual void send(const tcpSegment& segment, std::span<const std::uint8_t> first,
                      std::span<const std::uint8_t> second) = 0;
};

struct connectionStats {
    std::uint64_t segmentsSent = 0;
    std::uint64_t segmentsReceived = 0;
    std::uint64_t bytesRetransmitted = 0;
    std::uint64_t retransmissionTimeouts = 0;
    std::uint64_t tailLossProbes = 0;
    std::uint64_t recoveries = 0;
    std::uint64_t undos = 0;
    std::uint64_t challengeAcks = 0;
    std::uint64_t dsacksReceived = 0;
};

// Parts with rules of their own live in their own headers: what the handshake agreed (tcp_agreed_options.h),
// when to acknowledge (tcp_ack_policy.h), the send side (tcp_send_side.h), the receive side
// (tcp_receive_side.h), the round-trip estimate and timeout (tcp_rtt_estimator.h), the recovery episode with
// its rate reduction (tcp_recovery_episode.h), pacing (tcp_pacer.h), delivery-rate sampling
// (tcp_delivery_rate.h), RACK-TLP (tcp_rack.h), the undo of a recovery episode (tcp_undo.h) and receive-buffer
// tuning (tcp_receive_tuning.h).
class connection {
public:
    connection(const connectionConfig& config, endpoint local, endpoint remote, std::uint32_t iss,
               std::uint32_t timestampOffset, timePoint now);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    // Active open: SYN-SENT; the SYN goes out on the next output(). A deadline drops the attempt quietly
    // (no RST) and fails it with timed_out.
    void openActive(timePoint now, std::optional<timePoint> deadline = std::nullopt);
    // Passive open from a listener's SYN: SYN-RECEIVED; the SYN-ACK goes out on the next output().
    void openPassive(const tcpSegment& syn, timePoint now);

    // An inbound segment for this connection's 4-tuple (checksum already verified).
    void onSegment(const tcpSegment& segment, timePoint now);
    // Runs the timers that are due at `now`.
    void onTimer(timePoint now);
    // The path beneath changed (the tunnel moved between relay and direct): a retransmission timeout
    // that backed off while the old path was dark fires at `now` with its backoff cleared, instead of
    // after its doubled waits. Retries still count towards giving up. True when the timer moved.
    bool retryNow(timePoint now);
    // Emits everything due at `now`.
    void output(timePoint now, segmentSink& sink);
    // The next time onTimer() or output() has work; empty when nothing is pending. Without `forOutput`,
    // only the timers that change state count (not a delayed ACK or the pacing release).
    [[nodiscard]] std::optional<timePoint> nextWakeup(bool forOutput = true) const;

    // Application side. read/write return the bytes moved (0 when nothing can be moved now).
    std::size_t read(std::span<std::uint8_t> out);
    std::size_t write(std::span<const std::uint8_t> data);
    [[nodiscard]] std::size_t readable() const { return rcv_.readable; }
    // Whether a reader that asks for `wanted` bytes should take what is readable now rather than wait
    // for more: yes once it covers the request or a gathering's worth, ends at a push (or the FIN), or
    // has waited readGatherLimit.
    [[nodiscard]] bool readDue(std::size_t wanted, timePoint now) const { return rcv_.readDue(wanted, now); }
    // A reader told that nothing is due waits for the gathering's end: only then does the connection
    // ask to be woken at that end (a reader that takes what it finds needs no wake, and extra wake-ups
    // would shift when ACKs go out). True when this asked for a wake it did not have before: the caller
    // has the core reschedule the connection.
    bool waitForGathering() { return rcv_.waitForGathering(); }
    [[nodiscard]] std::size_t writeSpace() const;
    // Bytes written and not yet acknowledged (0 once the connection has ended and let go of them).
    [[nodiscard]] std::size_t unacknowledged() const { return snd_.buffered; }
    // The peer's FIN has been reached and every byte before it read.
    [[nodiscard]] bool atEof() const { return rcv_.finReceived && rcv_.readable == 0; }
    [[nodiscard]] bool canWrite() const;  // a write would not fail at once (it may still have to wait)
    void shutdownSend();
    // Turns Nagle's algorithm off (true) or on (false).
    void setNoDelay(bool on) { config_.noDelay = on; }
    // Graceful close, or a RST when received data was never read. The connection lives on until done.
    void close(timePoint now);
    // Sends a RST (when synchronized) and drops everything.
    void abort();

    [[nodiscard]] tcpState state() const { return state_; }
    // Why the connection ended: connection_refused, connection_reset, timed_out; empty while healthy.
    [[nodiscard]] std::error_code error() const { return error_; }
    [[nodiscard]] bool isEstablishedOrLater() const;
    // Nothing left to do: closed with no segment waiting to leave.
    [[nodiscard]] bool finished() const { return state_ == tcpState::closed && !rstPending_; }
    [[nodiscard]] bool userClosed() const { return userClosed_; }
    [[nodiscard]] const endpoint& local() const { return local_; }
    [[nodiscard]] const endpoint& remote() const { return remote_; }
    [[nodiscard]] const connectionStats& stats() const { return stats_; }
    [[nodiscard]] const connectionConfig& config() const { return config_; }
    [[nodiscard]] std::uint64_t cwnd() const;
    [[nodiscard]] duration srtt() const { return rtt_.srtt(); }
    [[nodiscard]] std::size_t receiveBufferSize() const { return rcv_.capacity; }
    [[nodiscard]] std::size_t sendBufferSize() const { return snd_.capacity; }
    [[nodiscard]] std::uint64_t bytesInFlight() const { return snd_.pipe; }
    // RCV.NXT on the wire: what an exact RST or the next in-order segment must carry.
    [[nodiscard]] std::uint32_t receiveNext() const { return static_cast<std::uint32_t>(rcv_.irs + rcv_.nxt); }
    // Bytes this connection holds (itself, buffers, scoreboard, controller).
    [[nodiscard]] std::size_t memoryUsed() const;
    // Brings the shared budget up to date with memoryUsed(); the owner calls it after each output.
    void chargeBudget();
    // The wire sequence number a fresh SYN on this 4-tuple must exceed to replace us in TIME-WAIT.
    [[nodiscard]] bool acceptsNewSyn(const tcpSegment& syn) const;

    // Set by the socket that owns this connection: called after output() when the application-visible state
    // may have changed. (The stack's own bookkeeping lives in its table, not here.)
    std::function<void()> notify;

private:
    // Input path.
    void onSegmentSynSent(const tcpSegment& seg, timePoint now);
    void onSegmentSynchronized(const tcpSegment& seg, timePoint now);
    [[nodiscard]] bool repeatsPeerSyn(const tcpSegment& seg, std::int64_t seqPos) const;
    // An in-order segment in a closed window is not acceptable, but its ACK and RST still count.
    enum class sequenceVerdict { acceptable, zeroWindowAtEdge, rejected };
    sequenceVerdict checkSequence(const tcpSegment& seg, std::int64_t seqPos, timePoint now);
    void onReset(std::int64_t seqPos, timePoint now);
    // The steps that return bool: false when the segment goes no further.
    bool checkAckField(const tcpSegment& seg, timePoint now);
    bool completePassiveOpen(const tcpSegment& seg, timePoint now);
    bool receiveText(const tcpSegment& seg, std::int64_t seqPos, bool zeroWindowAtEdge, timePoint now);
    void receiveFin(const tcpSegment& seg, std::int64_t seqPos, timePoint now);
    bool processAck(const tcpSegment& seg, timePoint now);
    bool ackAcceptable(std::int64_t ackPos, timePoint now);
    void updateSendWindow(const tcpSegment& seg, std::int64_t ackPos);
    void advanceUnacknowledged(const tcpSegment& seg, std::int64_t ackPos, timePoint now);
    std::uint64_t detectLossWithoutSack(bool duplicate, bool advanced, std::int64_t ackPos);
    void updateRecovery(std::uint64_t lost, std::uint64_t priorInflight, timePoint now);
    void sampleController(timePoint now);
    void rearmAfterAdvance(timePoint now);
    bool onFinAcknowledged(timePoint now);
    void processData(const tcpSegment& seg, std::int64_t seqPos, timePoint now);
    void processSack(const tcpSegment& seg, std::int64_t ackPos, timePoint now);
    std::size_t takeSackBlocks(const tcpSegment& seg, std::int64_t ackPos, std::array<seqRange, maxSackBlocks>& blocks);
    void markSacked(seqRange piece, seqRange block, timePoint now, const tcpSegment& seg);
    void deliverSegment(sentSegment& s, timePoint now, const tcpSegment& seg);
    void takeOptions(const tcpSegment& syn);
    void sendChallengeAck(timePoint now);
    void enterTimeWait(timePoint now);
    void releaseTransferMemory();
    void becomeClosed(std::error_code error);

    // Output path.
    void emitSyn(timePoint now, segmentSink& sink);
    void emitData(timePoint now, segmentSink& sink);
    // What one round of emitData() did: sent a segment the pacing counts, went on without one, or stopped.
    enum class sendStep { sent, again, stop };
    sendStep resendLost(timePoint now, segmentSink& sink, std::uint64_t quota, std::int64_t& length);
    sendStep sendNew(timePoint now, segmentSink& sink, std::uint64_t quota, std::int64_t& length);
    bool holdsSmallSegment(std::int64_t length, std::int64_t available, std::int64_t room, bool withFin,
                           timePoint now);
    // Sends [start, end); `resend` is the scoreboard index when it was sent before, else scoreboard::none.
    void emitSegment(timePoint now, segmentSink& sink, std::int64_t start, std::int64_t end, bool fin,
                     std::uint64_t resend);
    void emitAck(timePoint now, segmentSink& sink, std::optional<std::uint32_t> seqOverride = std::nullopt);
    void emitRst(segmentSink& sink);
    void fillCommon(tcpSegment& seg, timePoint now, std::size_t payload = 0);
    [[nodiscard]] std::size_t pendingSackBlocks() const;
    // Data bytes a full segment carries now (less while SACK blocks are due).
    [[nodiscard]] std::uint32_t segmentRoom() const;

    // Loss recovery and timers.
    void rackUpdate(const sentSegment& s, timePoint now, const tcpSegment& seg);
    std::uint64_t rackDetectLoss(timePoint now);
    void armLossTimer(timePoint now);
    void onLossTimer(timePoint now);
    // The steps of onTimer() that return bool: false when the connection closed.
    bool onLifetimeTimers(timePoint now);
    bool onKeepAliveTimer();
    void onPersistTimer(timePoint now);
    void resendSyn(timePoint now);
    void onReorderTimer(timePoint now);
    void sendTailLossProbe(timePoint now);
    void onRetransmissionTimeout(timePoint now);
    // `priorInflight`: the bytes in flight before the ACK (or timer) that found the loss.
    void enterRecovery(timePoint now, std::uint64_t priorInflight);
    [[nodiscard]] int retryLimit() const;
    [[nodiscard]] duration persistDelay() const;  // until the next zero-window probe, backed off
    void measureReceiverRtt(const tcpSegment& seg, timePoint now);
    void exitRecovery(timePoint now);
    void undoRecovery();
    [[nodiscard]] std::uint64_t sendQuota() const;
    void tuneReceiveBuffer(timePoint now);
    // When an idle connection next probes its silent peer (or gives up on it); empty when it needs not.
    [[nodiscard]] std::optional<timePoint> keepAliveAt() const;
    void releaseIdleBuffers(timePoint now);
    void tuneSendBuffer();
    // Grows a buffer limit towards `wanted` as far as the shared budget allows.
    void growBuffer(std::size_t& capacity, std::size_t wanted);
    [[nodiscard]] std::uint32_t effectiveMss() const;
    void consumeFin(timePoint now);
    void onEstablished(timePoint now);
    [[nodiscard]] std::int64_t finPosition() const { return snd_.dataEnd(); }
    [[nodiscard]] bool finAcked() const { return snd_.finSent && snd_.una > finPosition(); }

    connectionConfig config_;
    endpoint local_;
    endpoint remote_;
    tcpState state_ = tcpState::closed;
    std::error_code error_;
    connectionStats stats_;
    timePoint created_;

    tcpSendSide snd_;
    bool synAcked_ = false;

    tcpReceiveSide rcv_;

    tcpAgreedOptions agreed_;

    // ACK policy and segments waiting to leave.
    tcpAckPolicy ack_;
    bool rstPending_ = false;
    std::optional<std::uint32_t> rstReply_;  // a RST answering an unacceptable ACK, with its sequence number
    bool probePending_ = false;
    bool persistForce_ = false;
    bool synPending_ = false;

    // RTT and timers.
    tcpRttEstimator rtt_;
    int retries_ = 0;
    std::optional<timePoint> lossTimerAt_;
    enum class lossTimerKind { none, rto, tlp, reorder } lossTimerKind_ = lossTimerKind::none;
    std::optional<timePoint> persistAt_;
    int persistBackoff_ = 0;
    int probesOut_ = 0;  // zero-window probes since the peer last answered
    timePoint lastHeard_{};  // the last segment from the peer, of any kind
    int keepAlivesOut_ = 0;  // keep-alive probes since then
    std::optional<timePoint> timeWaitAt_;
    std::optional<timePoint> connectDeadline_;
    std::optional<timePoint> orphanAt_;
    timePoint synSentAt_{};
    timePoint lastSendAt_{};  // the newest data transmission, where the tail-loss probe counts from

    tcpRack rack_;

    // Recovery.
    tcpRecoveryEpisode recovery_;
    tcpUndo undo_;

    tcpDeliveryRate rate_;

    // Congestion control and pacing.
    std::unique_ptr<congestionController> cc_;
    tcpPacer pacer_;

    tcpReceiveTuning receiveTuning_;

    bool userClosed_ = false;
    bool writerWaiting_ = false;              // the last write could not take everything offered
    std::size_t charged_ = 0;                 // what this connection counts for in the budget
    std::optional<timePoint> idleReleaseAt_;  // large empty buffers are freed after a pause
};

}  // namespace netstack
