// Timers and loss recovery of a connection: the retransmission timeout, RACK loss
// detection with tail-loss probes, recovery episodes with undo, persist, and buffer auto-tuning.
#include <algorithm>

#include "netstack/seq.h"
#include "netstack/tcp_connection.h"

namespace netstack {

namespace {
constexpr duration minTlp = std::chrono::milliseconds(10);
}  // namespace

void connection::rackUpdate(const sentSegment& s, timePoint now, const tcpSegment& seg) {
    if (s.retransmitted) {
        // An ACK that may belong to the original transmission says nothing about the resent copy.
        if (agreed_.timestamps && seg.options.timestamp && seqLt(seg.options.timestamp->second, s.tsVal)) return;
        if (now - s.sentAt < rtt_.minRtt()) return;
    }
    rack_.onDelivered(s.sentAt, s.end, now);
}

std::uint64_t connection::rackDetectLoss(timePoint now) {
    if (!rack_.valid()) return 0;
    duration reoWnd = rack_.reorderWindow(rtt_.minRtt(), rtt_.srtt(), recovery_.active());
    std::uint64_t lost = 0;
    std::optional<duration> wait;
    // Oldest transmission first: once one is not yet due (or was sent after the newest delivered one),
    // every later one is not either.
    for (auto i = snd_.board.oldestInFlight(); i != scoreboard::none;) {
        const sentSegment& s = snd_.board[i];
        auto newer = snd_.board.newerInFlight(i);
        if (!rack_.sentBefore(s)) break;
        duration remaining = rack_.remaining(s, reoWnd, now);
        if (remaining > duration::zero()) {
            wait = remaining;
            break;
        }
        snd_.markLost(i);
        ++lost;
        i = newer;
    }
    if (wait) {
        lossTimerAt_ = now + *wait;
        lossTimerKind_ = lossTimerKind::reorder;
    } else if (lossTimerKind_ == lossTimerKind::reorder) {
        armLossTimer(now);
    }
    return lost;
}

void connection::armLossTimer(timePoint now) {
    if (snd_.board.empty()) {
        lossTimerAt_.reset();
        lossTimerKind_ = lossTimerKind::none;
        return;
    }
    bool synchronized = state_ != tcpState::synSent && state_ != tcpState::synReceived;
    if (synchronized && rtt_.valid() && !recovery_.active() && !rack_.probeOutstanding() && agreed_.sack) {
        duration pto = std::max<duration>(2 * rtt_.srtt(), minTlp);
        if (snd_.pipe <= effectiveMss()) pto += tcpDefaults::delayedAck;
        pto = std::min(pto, rtt_.rto());
        // Count from the tail's transmission, not from the last ACK: a delayed ACK for the segments before
        // a lost tail would otherwise push the probe out by most of a round trip.
        lossTimerAt_ = std::max(lastSendAt_ + pto, now + minTlp);
        lossTimerKind_ = lossTimerKind::tlp;
        return;
    }
    lossTimerAt_ = now + rtt_.rto();
    lossTimerKind_ = lossTimerKind::rto;
}

void connection::enterRecovery(timePoint now, std::uint64_t priorInflight) {
    recovery_.begin(snd_.max, priorInflight);
    undo_.beginEpisode();
    ++stats_.recoveries;
    cc_->onEnterRecovery(now, priorInflight);
}

void connection::exitRecovery(timePoint now) {
    recovery_.end();
    cc_->onExitRecovery(now);
    rack_.onRecoveryEnd();
}

void connection::undoRecovery() {
    // Every retransmission of the episode proved needless: the path reordered or stalled, it did not drop.
    undo_.endEpisode();
    ++stats_.undos;
    recovery_.end();
    cc_->onUndo();
    rack_.noteReordering();
}

void connection::onLossTimer(timePoint now) {
    auto kind = lossTimerKind_;
    lossTimerAt_.reset();
    lossTimerKind_ = lossTimerKind::none;
    switch (state_) {
        case tcpState::synSent:
        case tcpState::synReceived: resendSyn(now); return;
        case tcpState::closed:
        case tcpState::timeWait: return;
        default: break;
    }
    if (snd_.board.empty()) return;
    switch (kind) {
        case lossTimerKind::reorder: onReorderTimer(now); return;
        case lossTimerKind::tlp: sendTailLossProbe(now); return;
        case lossTimerKind::rto:
        case lossTimerKind::none: onRetransmissionTimeout(now); return;
    }
}

// The handshake's timeout: our SYN (or SYN-ACK) goes again with the timeout doubled, until the retries run out.
void connection::resendSyn(timePoint now) {
    ++retries_;
    int limit = state_ == tcpState::synSent ? tcpDefaults::synRetries : tcpDefaults::synAckRetries;
    if (retries_ > limit) {
        becomeClosed(std::make_error_code(std::errc::timed_out));
        return;
    }
    rtt_.backOff();
    synPending_ = true;
    lossTimerAt_ = now + rtt_.rto();
    lossTimerKind_ = lossTimerKind::rto;
}

// The reordering window has passed: what RACK now finds lost starts a recovery.
void connection::onReorderTimer(timePoint now) {
    std::uint64_t priorInflight = snd_.pipe;
    if (rackDetectLoss(now) > 0 && !recovery_.active()) enterRecovery(now, priorInflight);
    if (!lossTimerAt_) armLossTimer(now);
}

// The tail-loss probe goes out with the next output; the timeout follows if it draws no answer.
void connection::sendTailLossProbe(timePoint now) {
    rack_.armProbe();
    ++stats_.tailLossProbes;
    lossTimerAt_ = now + rtt_.rto();
    lossTimerKind_ = lossTimerKind::rto;
}

// The retransmission timeout: everything outstanding is presumed lost and resent from SND.UNA in order, with
// the timeout doubled, until the retries run out.
void connection::onRetransmissionTimeout(timePoint now) {
    if (++retries_ > retryLimit()) {
        rstPending_ = true;
        becomeClosed(std::make_error_code(std::errc::timed_out));
        return;
    }
    ++stats_.retransmissionTimeouts;
    cc_->onRetransmissionTimeout(now, snd_.pipe);
    if (!recovery_.active()) undo_.beginEpisode();
    snd_.presumeAllLost();
    rack_.forgetSacks();
    recovery_.beginAfterTimeout(snd_.max);
    rack_.probeAnswered();
    rtt_.backOff();
    lossTimerAt_ = now + rtt_.rto();
    lossTimerKind_ = lossTimerKind::rto;
}

bool connection::retryNow(timePoint now) {
    if (!rtt_.backedOff() || lossTimerKind_ != lossTimerKind::rto || !lossTimerAt_ || *lossTimerAt_ <= now) return false;
    rtt_.clearBackoff();
    lossTimerAt_ = now;
    return true;
}

// The timers due at `now`, in order; the first that closes the connection ends the round.
void connection::onTimer(timePoint now) {
    if (!onLifetimeTimers(now)) return;
    if (idleReleaseAt_ && now >= *idleReleaseAt_) releaseIdleBuffers(now);
    rcv_.endGatheringIfDue(now);  // the reader is woken after this
    if (auto probeAt = keepAliveAt(); probeAt && now >= *probeAt && !onKeepAliveTimer()) return;
    if (lossTimerAt_ && now >= *lossTimerAt_) onLossTimer(now);
    ack_.onTimer(now);
    if (persistAt_ && now >= *persistAt_) onPersistTimer(now);
}

// The limits on the connection's life: the dial's deadline, TIME-WAIT, an orphan's wait in FIN-WAIT-2.
// False when one of them closed it.
bool connection::onLifetimeTimers(timePoint now) {
    if (connectDeadline_ && now >= *connectDeadline_ &&
        (state_ == tcpState::synSent || state_ == tcpState::synReceived)) {
        // The dial's limit: give up quietly, the peer holds nothing of ours yet.
        becomeClosed(std::make_error_code(std::errc::timed_out));
        return false;
    }
    if (timeWaitAt_ && now >= *timeWaitAt_) {
        timeWaitAt_.reset();
        becomeClosed({});
        return false;
    }
    if (orphanAt_ && now >= *orphanAt_ && state_ == tcpState::finWait2) {
        becomeClosed(std::make_error_code(std::errc::timed_out));
        return false;
    }
    return true;
}

// A keep-alive probe is due: it goes, or the peer counts as gone once enough went unanswered (false).
bool connection::onKeepAliveTimer() {
    if (keepAlivesOut_ >= tcpDefaults::keepAliveProbes) {
        rstPending_ = true;  // should it be there after all, it learns that we gave up
        becomeClosed(std::make_error_code(std::errc::timed_out));
        return false;
    }
    ++keepAlivesOut_;
    probePending_ = true;  // an old sequence number: a live peer answers with an ACK
    return true;
}

// The persist timer: a closed window is probed, backed off; an open one lets a small segment go.
void connection::onPersistTimer(timePoint now) {
    persistAt_.reset();
    ++persistBackoff_;
    if (snd_.wnd != 0) {
        persistForce_ = true;
        return;
    }
    // Probes the peer answers may go on for ever; unanswered ones count like retransmissions.
    if (++probesOut_ > retryLimit()) {
        rstPending_ = true;
        becomeClosed(std::make_error_code(std::errc::timed_out));
        return;
    }
    probePending_ = true;
    persistAt_ = now + persistDelay();
}

std::optional<timePoint> connection::nextWakeup(bool forOutput) const {
    std::optional<timePoint> next;
    auto consider = [&](const std::optional<timePoint>& t) {
        if (t && (!next || *t < *next)) next = t;
    };
    consider(lossTimerAt_);
    if (forOutput) consider(ack_.delayedAt());
    consider(persistAt_);
    consider(timeWaitAt_);
    consider(connectDeadline_);
    consider(orphanAt_);
    consider(idleReleaseAt_);
    consider(keepAliveAt());
    if (forOutput) consider(pacer_.wakeAt());
    consider(rcv_.gatherWakeAt());
    return next;
}

std::optional<timePoint> connection::keepAliveAt() const {
    if (config_.keepAliveIdle == duration::zero()) return std::nullopt;
    if (state_ != tcpState::established && state_ != tcpState::closeWait && state_ != tcpState::finWait2) return std::nullopt;
    // With data or a FIN in flight, or a closed window probed, those timers watch the peer already.
    if (!snd_.board.empty() || persistAt_ || (snd_.finSent && !finAcked())) return std::nullopt;
    return lastHeard_ + config_.keepAliveIdle + keepAlivesOut_ * tcpDefaults::keepAliveInterval;
}

duration connection::persistDelay() const {
    duration base = std::max<duration>(rtt_.rto(), std::chrono::milliseconds(200));
    return std::min<duration>(base * (1 << std::min(persistBackoff_, 10)), tcpDefaults::maxPersist);
}

int connection::retryLimit() const {
    // Nobody will read what an application already closed: give up on a silent peer sooner.
    return userClosed_ ? tcpDefaults::orphanRetries : tcpDefaults::dataRetries;
}

void connection::tuneReceiveBuffer(timePoint now) {
    auto wanted = receiveTuning_.wantedLimit(now, rtt_.srtt(), effectiveMss(),
                                             tcpDefaults::initialWindowSegments * effectiveMss());
    if (wanted) growBuffer(rcv_.capacity, static_cast<std::size_t>(std::min(*wanted, static_cast<double>(config_.receiveBufferMax))));
}

void connection::tuneSendBuffer() {
    auto wanted = static_cast<std::size_t>(2 * cc_->cwnd());
    growBuffer(snd_.capacity, std::min(wanted, config_.sendBufferMax));
}

void connection::growBuffer(std::size_t& capacity, std::size_t wanted) {
    if (wanted <= capacity) return;
    if (config_.budget && !config_.budget->allows(wanted - capacity)) return;
    capacity = wanted;
}

}  // namespace netstack
