// The output path of a connection: SYN and SYN-ACK, data (retransmissions first, then new data) within the
// congestion window, the peer's window and the pacing rate, and pure ACKs with SACK blocks.
#include <algorithm>
#include <cmath>

#include "netstack/seq.h"
#include "netstack/tcp_connection.h"

namespace netstack {

void connection::output(timePoint now, segmentSink& sink) {
    pacer_.beginOutput();
    if (rstPending_) {
        emitRst(sink);
        rstPending_ = false;
        rstReply_.reset();
        return;
    }
    if (state_ == tcpState::closed) return;
    if (synPending_) {
        emitSyn(now, sink);
        synPending_ = false;
        return;
    }
    if (state_ == tcpState::synSent) return;
    if (state_ == tcpState::synReceived) {
        // Crossed SYNs: the peer's SYN-ACK is answered with a bare ACK, which completes its side.
        if (ack_.immediate()) emitAck(now, sink);
        return;
    }
    if (probePending_) {
        probePending_ = false;
        // A zero-window probe: an old sequence number makes the peer answer with its current window.
        emitAck(now, sink, wrapSeq(snd_.una - 1, snd_.iss));
    }
    if (state_ != tcpState::timeWait) emitData(now, sink);
    if (ack_.due(now)) emitAck(now, sink);
    // More changed ranges than one ACK carries: a few more ACKs, so the sender hears of each.
    for (int extra = 0; extra < 8 && !rcv_.sackPending.empty(); ++extra) emitAck(now, sink);
    releaseIdleBuffers(now);
}

void connection::fillCommon(tcpSegment& seg, timePoint now, std::size_t payload) {
    seg.sourcePort = local_.second;
    seg.destinationPort = remote_.second;
    seg.ack = wrapSeq(rcv_.nxt, rcv_.irs);
    seg.flags = tcpFlag::ack;
    seg.window = rcv_.advertise(effectiveMss());
    if (agreed_.timestamps) seg.options.timestamp = std::pair{agreed_.tsNow(now), agreed_.tsRecent};
    bool complete = true;
    if (agreed_.sack) {
        // Options and data together stay within the MSS: a segment sized before these blocks were due (a
        // retransmission) carries fewer of them, and a pure ACK with all of them follows.
        std::size_t room = effectiveMss() - std::min<std::size_t>(payload, effectiveMss());
        complete = rcv_.addSackBlocks(seg.options, room >= 12 ? (room - 4) / 8 : 0);
        if (rcv_.dsack && seg.options.sackCount > 0) rcv_.dsack.reset();  // it went first
    }
    ack_.sent(complete);
    agreed_.lastAckSent = rcv_.nxt;
}

std::size_t connection::pendingSackBlocks() const {
    return agreed_.sack ? rcv_.pendingSackBlocks(agreed_.timestamps) : 0;
}

std::uint32_t connection::segmentRoom() const {
    std::size_t blocks = pendingSackBlocks();
    return effectiveMss() - static_cast<std::uint32_t>(blocks > 0 ? 4 + 8 * blocks : 0);
}

void connection::emitSyn(timePoint now, segmentSink& sink) {
    tcpSegment seg;
    seg.sourcePort = local_.second;
    seg.destinationPort = remote_.second;
    seg.seq = snd_.iss;
    seg.flags = tcpFlag::syn;
    seg.window = static_cast<std::uint16_t>(std::min<std::size_t>(rcv_.capacity, 0xffff));
    seg.options.mss = static_cast<std::uint16_t>(config_.mss);
    bool active = state_ == tcpState::synSent;
    if (active ? config_.windowScaling : agreed_.windowScale) seg.options.windowScale = rcv_.wscale;
    seg.options.sackPermitted = active ? config_.sack : agreed_.sack;
    if (active ? config_.timestamps : agreed_.timestamps) seg.options.timestamp = std::pair{agreed_.tsNow(now), active ? 0 : agreed_.tsRecent};
    if (!active) {
        seg.flags |= tcpFlag::ack;
        seg.ack = wrapSeq(rcv_.nxt, rcv_.irs);
        rcv_.adv = rcv_.nxt + seg.window;
        agreed_.lastAckSent = rcv_.nxt;
    }
    synSentAt_ = now;
    if (!lossTimerAt_) {
        lossTimerAt_ = now + rtt_.rto();
        lossTimerKind_ = lossTimerKind::rto;
    }
    ++stats_.segmentsSent;
    sink.send(seg, {}, {});
}

void connection::emitAck(timePoint now, segmentSink& sink, std::optional<std::uint32_t> seqOverride) {
    tcpSegment seg;
    fillCommon(seg, now);
    seg.seq = seqOverride.value_or(wrapSeq(snd_.nxt, snd_.iss));
    ++stats_.segmentsSent;
    sink.send(seg, {}, {});
}

void connection::emitRst(segmentSink& sink) {
    tcpSegment seg;
    seg.sourcePort = local_.second;
    seg.destinationPort = remote_.second;
    if (rstReply_) {
        seg.seq = *rstReply_;
        seg.flags = tcpFlag::rst;
    } else {
        seg.seq = wrapSeq(snd_.max, snd_.iss);
        seg.ack = wrapSeq(rcv_.nxt, rcv_.irs);
        seg.flags = tcpFlag::rst | tcpFlag::ack;
    }
    ++stats_.segmentsSent;
    sink.send(seg, {}, {});
}

std::uint64_t connection::sendQuota() const {
    std::uint64_t cwnd = cc_->cwnd();
    std::uint64_t ssthresh = cc_->ssthresh();
    if (recovery_.reducing() && ssthresh > 0) {
        return recovery_.quota(snd_.pipe, ssthresh, effectiveMss(), snd_.lostPending > 0);
    }
    cwnd += std::uint64_t{effectiveMss()} * recovery_.limitedTransmitSegments();
    return cwnd > snd_.pipe ? cwnd - snd_.pipe : 0;
}

// Sends what the window, the congestion controller and pacing allow: retransmissions first, then new data.
void connection::emitData(timePoint now, segmentSink& sink) {
    switch (state_) {
        case tcpState::established:
        case tcpState::finWait1:
        case tcpState::closeWait:
        case tcpState::closing:
        case tcpState::lastAck: break;
        default: return;
    }
    for (;;) {
        double rate = cc_->pacingRate(rtt_.srtt());
        if (rate > 0 && pacer_.holds(rate, effectiveMss(), now)) return;
        std::uint64_t quota = sendQuota();
        std::int64_t length = 0;
        auto step = snd_.lostPending > 0 ? resendLost(now, sink, quota, length) : sendNew(now, sink, quota, length);
        if (step == sendStep::stop) return;
        if (step == sendStep::sent && rate > 0) pacer_.charge(rate, effectiveMss(), length, now);
    }
}

// The oldest segment marked lost goes again, if the quota covers it.
connection::sendStep connection::resendLost(timePoint now, segmentSink& sink, std::uint64_t quota,
                                            std::int64_t& length) {
    auto lost = snd_.board.lowestLost();
    if (lost == scoreboard::none) {
        snd_.lostPending = 0;
        return sendStep::again;
    }
    const sentSegment& s = snd_.board[lost];
    length = s.end - s.start;
    if (quota < static_cast<std::uint64_t>(length)) return sendStep::stop;
    emitSegment(now, sink, s.start, s.end, s.fin, lost);
    return sendStep::sent;
}

// New data (and the FIN after it) within the quota and the peer's window, or a tail-loss probe.
connection::sendStep connection::sendNew(timePoint now, segmentSink& sink, std::uint64_t quota, std::int64_t& length) {
    std::int64_t available = snd_.dataEnd() - snd_.nxt;
    bool finToSend = snd_.finQueued && !snd_.finSent;
    std::int64_t windowLeft = snd_.una + static_cast<std::int64_t>(snd_.wnd) - snd_.nxt;
    if (rack_.takeProbe()) {
        // A probe: new data if the window allows, otherwise the last segment again, to draw a SACK.
        if (!(available > 0 && windowLeft > 0) && !snd_.board.empty()) {
            const sentSegment& last = snd_.board.back();
            emitSegment(now, sink, last.start, last.end, last.fin, snd_.board.endIndex() - 1);
            return sendStep::again;
        }
        quota = std::max<std::uint64_t>(quota, effectiveMss());
    }
    if (available <= 0 && !finToSend) {
        // Limited by the application only when it has nothing more to give; a writer waiting for room is
        // held back by our buffer, not by itself.
        if (cc_->cwnd() > snd_.pipe && !writerWaiting_) rate_.markAppLimited(snd_.pipe);
        return sendStep::stop;
    }
    // A full segment is smaller while SACK blocks for the other direction ride along.
    const auto room = static_cast<std::int64_t>(segmentRoom());
    length = std::min<std::int64_t>(
        {available, room, std::max<std::int64_t>(windowLeft, 0), static_cast<std::int64_t>(quota)});
    bool withFin = finToSend && snd_.nxt + length == snd_.dataEnd();
    if (holdsSmallSegment(length, available, room, withFin, now)) return sendStep::stop;
    if (length == 0 && !withFin) return sendStep::stop;
    persistForce_ = false;
    emitSegment(now, sink, snd_.nxt, snd_.nxt + length + (withFin ? 1 : 0), withFin, scoreboard::none);
    return sendStep::sent;
}

// Whether a piece shorter than a full segment waits for more: Nagle's algorithm (when asked for) and
// sender-side silly window avoidance, which arms the persist timer when nothing is in flight.
bool connection::holdsSmallSegment(std::int64_t length, std::int64_t available, std::int64_t room, bool withFin,
                                   timePoint now) {
    // Nagle: the last small piece waits until everything sent is acknowledged.
    if (!config_.noDelay && !withFin && length > 0 && length == available && length < room && snd_.nxt > snd_.una) {
        return true;
    }
    if (length >= available || length >= room) return false;
    // No small segment while more is queued, unless it is at least half of the largest window the peer
    // offered, or the persist timer says so.
    bool halfWindow = snd_.maxWnd > 0 && length >= static_cast<std::int64_t>(snd_.maxWnd / 2);
    if (length != 0 && (halfWindow || persistForce_)) return false;
    if (snd_.board.empty() && !persistAt_) persistAt_ = now + persistDelay();
    return true;
}

void connection::emitSegment(timePoint now, segmentSink& sink, std::int64_t start, std::int64_t end, bool fin,
                             std::uint64_t resend) {
    std::int64_t dataStop = std::min(end, snd_.dataEnd());
    std::size_t length = dataStop > start ? static_cast<std::size_t>(dataStop - start) : 0;
    tcpSegment seg;
    fillCommon(seg, now, length);
    seg.seq = wrapSeq(start, snd_.iss);
    if (fin) seg.flags |= tcpFlag::fin;
    if (length > 0 && dataStop == snd_.dataEnd()) seg.flags |= tcpFlag::psh;
    std::uint32_t tsVal = seg.options.timestamp ? seg.options.timestamp->first : 0;
    auto [first, second] = snd_.ring.view(static_cast<std::size_t>(start - snd_.ringBase), length);
    ++stats_.segmentsSent;
    sink.send(seg, first, second);

    lastSendAt_ = now;
    if (snd_.pipe == 0) rate_.restart(now);
    if (resend != scoreboard::none) {
        snd_.returnToFlight(resend);
        sentSegment& s = snd_.board[resend];
        s.retransmitted = true;
        s.sentAt = now;
        s.tsVal = tsVal;
        rate_.stamp(s);
        snd_.board.sentAgain(resend);
        // The oldest segment just went again: the timeout counts from now, or it could fire before this copy
        // had a round trip to be acknowledged.
        if (resend == snd_.board.first() && lossTimerKind_ == lossTimerKind::rto) lossTimerAt_ = now + rtt_.rto();
        stats_.bytesRetransmitted += length;
        recovery_.onSent(static_cast<std::uint64_t>(end - start));
        undo_.noteResend(start, end, tsVal);
    } else {
        sentSegment s;
        s.start = start;
        s.end = end;
        s.sentAt = now;
        s.tsVal = tsVal;
        s.fin = fin;
        rate_.stamp(s);
        snd_.recordNew(s);
        recovery_.onSent(static_cast<std::uint64_t>(end - start));
    }
    if (!lossTimerAt_ || lossTimerKind_ == lossTimerKind::none) armLossTimer(now);
}

}  // namespace netstack
