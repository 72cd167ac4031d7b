// The input path of a connection: the "segment arrives" steps in order, ACK and SACK processing, and placing
// received bytes (in order or ahead of a gap) into the receive ring.
#include <algorithm>
#include <array>

#include "netstack/seq.h"
#include "netstack/tcp_connection.h"

namespace netstack {

void connection::onSegment(const tcpSegment& seg, timePoint now) {
    ++stats_.segmentsReceived;
    // Any segment, even one we cannot accept, shows that the peer is there.
    lastHeard_ = now;
    keepAlivesOut_ = 0;
    switch (state_) {
        case tcpState::closed: return;
        case tcpState::synSent: onSegmentSynSent(seg, now); return;
        default: onSegmentSynchronized(seg, now); return;
    }
}

void connection::onSegmentSynSent(const tcpSegment& seg, timePoint now) {
    bool ackOk = false;
    std::int64_t ackPos = 0;
    // First: the ACK must acknowledge our SYN and nothing beyond it.
    if (seg.has(tcpFlag::ack)) {
        ackPos = unwrapSeq(seg.ack, snd_.iss, snd_.una);
        if (ackPos <= 0 || ackPos > snd_.max) {
            if (!seg.has(tcpFlag::rst)) {
                rstReply_ = seg.ack;
                rstPending_ = true;
            }
            return;
        }
        ackOk = true;
    }
    // Second: a RST counts only if it acknowledges our SYN.
    if (seg.has(tcpFlag::rst)) {
        if (ackOk) becomeClosed(std::make_error_code(std::errc::connection_refused));
        return;
    }
    // Fourth: the SYN.
    if (!seg.has(tcpFlag::syn)) return;
    rcv_.begin(seg.seq);
    takeOptions(seg);
    snd_.wnd = seg.window;  // never scaled in a SYN
    snd_.maxWnd = snd_.wnd;
    snd_.wl1 = seg.seq;
    snd_.wl2 = seg.ack;
    if (ackOk) {
        snd_.una = ackPos;
        if (retries_ == 0) rtt_.sample(now - synSentAt_, now);
        state_ = tcpState::established;
        onEstablished(now);
        ack_.sendNow();
        return;
    }
    // Both SYNs crossed: answer with a SYN-ACK from SYN-RECEIVED.
    state_ = tcpState::synReceived;
    synPending_ = true;
}

// The "segment arrives" steps for a synchronized connection, in their usual order. Each step either passes
// the segment on or ends its processing.
void connection::onSegmentSynchronized(const tcpSegment& seg, timePoint now) {
    std::int64_t seqPos = unwrapSeq(seg.seq, rcv_.irs, rcv_.nxt);
    if (repeatsPeerSyn(seg, seqPos)) {
        synPending_ = true;
        return;
    }
    // First: the sequence number.
    auto verdict = checkSequence(seg, seqPos, now);
    if (verdict == sequenceVerdict::rejected) return;
    bool zeroWindowAtEdge = verdict == sequenceVerdict::zeroWindowAtEdge;
    // Second: RST.
    if (seg.has(tcpFlag::rst)) {
        onReset(seqPos, now);
        return;
    }
    // Third: security and precedence. IPv6 carries no such label for TCP to check: nothing to do.
    agreed_.rememberTimestamp(seg, seqPos);
    // Fourth: a SYN on a synchronized connection is never new: it draws a challenge ACK.
    if (seg.has(tcpFlag::syn)) {
        sendChallengeAck(now);
        return;
    }
    // Fifth: the ACK field.
    if (!checkAckField(seg, now)) return;
    // Sixth: URG. Urgent data is not offered to the application: the pointer is ignored, the bytes are data.
    // Seventh: segment text.
    if (!seg.payload.empty() && !receiveText(seg, seqPos, zeroWindowAtEdge, now)) return;
    // Eighth: FIN.
    if (seg.has(tcpFlag::fin) && !zeroWindowAtEdge) receiveFin(seg, seqPos, now);
}

// The peer's SYN again while ours is unacknowledged: our SYN-ACK was lost, so it goes again now rather than
// when our own timer fires.
bool connection::repeatsPeerSyn(const tcpSegment& seg, std::int64_t seqPos) const {
    return state_ == tcpState::synReceived && seg.has(tcpFlag::syn) && !seg.has(tcpFlag::ack | tcpFlag::rst) &&
           seqPos == 0;
}

connection::sequenceVerdict connection::checkSequence(const tcpSegment& seg, std::int64_t seqPos, timePoint now) {
    // PAWS: a timestamp older than the last in-order one marks an old duplicate.
    if (agreed_.tooOld(seg)) {
        ack_.sendNow();
        return sequenceVerdict::rejected;
    }
    auto segLen = static_cast<std::int64_t>(seg.length());
    std::int64_t rcvWnd = std::max<std::int64_t>(0, rcv_.adv - rcv_.nxt);
    if (rcvWnd == 0 && state_ == tcpState::synReceived) rcvWnd = 1;
    bool acceptable;
    if (segLen == 0) {
        acceptable = rcvWnd == 0 ? seqPos == rcv_.nxt : (seqPos >= rcv_.nxt && seqPos < rcv_.nxt + rcvWnd);
    } else if (rcvWnd == 0) {
        // A bare FIN takes no buffer: at RCV.NXT it is acceptable even in a closed window.
        acceptable = seg.payload.empty() && seg.has(tcpFlag::fin) && !seg.has(tcpFlag::syn) && seqPos == rcv_.nxt;
    } else {
        acceptable = (seqPos >= rcv_.nxt && seqPos < rcv_.nxt + rcvWnd) ||
                     (seqPos + segLen - 1 >= rcv_.nxt && seqPos + segLen - 1 < rcv_.nxt + rcvWnd);
    }
    if (acceptable) return sequenceVerdict::acceptable;
    // With a closed window an in-order segment still carries a valid ACK or RST; its data is dropped later.
    if (rcvWnd == 0 && seqPos == rcv_.nxt) return sequenceVerdict::zeroWindowAtEdge;
    if (seg.has(tcpFlag::rst)) return sequenceVerdict::rejected;
    if (segLen > 0 && seqPos + segLen <= rcv_.nxt && !seg.payload.empty()) {
        rcv_.dsack = sackBlock{seg.seq, seg.seq + static_cast<std::uint32_t>(seg.payload.size())};
    }
    if (state_ == tcpState::timeWait && seg.has(tcpFlag::fin)) timeWaitAt_ = now + tcpDefaults::timeWait;
    ack_.sendNow();
    return sequenceVerdict::rejected;
}

// Only an exact match resets; anything else in the window draws a challenge ACK.
void connection::onReset(std::int64_t seqPos, timePoint now) {
    if (state_ == tcpState::timeWait) return;  // a RST must not cut TIME-WAIT short
    if (seqPos != rcv_.nxt) {
        sendChallengeAck(now);
        return;
    }
    becomeClosed(std::make_error_code(state_ == tcpState::synReceived ? std::errc::connection_refused
                                                                      : std::errc::connection_reset));
}

bool connection::checkAckField(const tcpSegment& seg, timePoint now) {
    if (!seg.has(tcpFlag::ack)) return false;
    if (state_ == tcpState::synReceived && !completePassiveOpen(seg, now)) return false;
    return processAck(seg, now) && state_ != tcpState::closed;
}

// The ACK of our SYN-ACK: ESTABLISHED, or a RST for an ACK of something we never sent.
bool connection::completePassiveOpen(const tcpSegment& seg, timePoint now) {
    std::int64_t ackPos = unwrapSeq(seg.ack, snd_.iss, snd_.una);
    if (ackPos <= 0 || ackPos > snd_.max) {
        rstReply_ = seg.ack;
        rstPending_ = true;
        return false;
    }
    snd_.una = 1;
    if (retries_ == 0) rtt_.sample(now - synSentAt_, now);
    snd_.takeWindow(seg);
    state_ = tcpState::established;
    onEstablished(now);
    return true;
}

bool connection::receiveText(const tcpSegment& seg, std::int64_t seqPos, bool zeroWindowAtEdge, timePoint now) {
    switch (state_) {
        case tcpState::established:
        case tcpState::finWait1:
        case tcpState::finWait2:
            if (zeroWindowAtEdge) {
                ack_.sendNow();  // answer the probe with our (still closed) window
                return true;
            }
            processData(seg, seqPos, now);
            return state_ != tcpState::closed;
        default: return true;  // after the peer's FIN no data can be new
    }
}

// The FIN counts only once every byte before it has arrived.
void connection::receiveFin(const tcpSegment& seg, std::int64_t seqPos, timePoint now) {
    std::int64_t finPos = seqPos + static_cast<std::int64_t>(seg.payload.size());
    if (state_ == tcpState::timeWait) {
        ack_.sendNow();
        timeWaitAt_ = now + tcpDefaults::timeWait;
    } else if (rcv_.finReceived) {
        ack_.sendNow();
    } else if (finPos == rcv_.nxt) {
        consumeFin(now);
    } else if (finPos > rcv_.nxt && finPos <= rcv_.adv) {
        rcv_.pendingFin = finPos;
        ack_.sendNow();
    }
}

void connection::consumeFin(timePoint now) {
    rcv_.takeFin();
    ack_.sendNow();
    switch (state_) {
        case tcpState::synReceived:
        case tcpState::established: state_ = tcpState::closeWait; break;
        case tcpState::finWait1:
            if (finAcked()) {
                enterTimeWait(now);
            } else {
                state_ = tcpState::closing;
            }
            break;
        case tcpState::finWait2: enterTimeWait(now); break;
        default: break;
    }
}

void connection::sendChallengeAck(timePoint now) {
    if (!ack_.allowChallenge(now)) return;
    ++stats_.challengeAcks;
    ack_.sendNow();
}

// An ACK in steps: is it acceptable, the peer's window, the unacknowledged edge moving up, SACK and loss
// detection, recovery, the controller's sample, the loss timer, and whether our FIN is now acknowledged.
// False when the segment goes no further.
bool connection::processAck(const tcpSegment& seg, timePoint now) {
    std::int64_t ackPos = unwrapSeq(seg.ack, snd_.iss, snd_.una);
    if (!ackAcceptable(ackPos, now)) return false;
    std::uint64_t priorInflight = snd_.pipe;
    bool advanced = ackPos > snd_.una;
    probesOut_ = 0;  // the peer answers: probing may go on as long as it does
    // Judged before the window update below, which may change the window it compares.
    bool duplicate = !advanced && ackPos == snd_.una && seg.payload.empty() &&
                     !seg.has(tcpFlag::syn | tcpFlag::fin) && !snd_.board.empty() &&
                     (std::uint64_t{seg.window} << snd_.wscale) == snd_.wnd;
    updateSendWindow(seg, ackPos);
    rate_.beginAck();
    if (advanced) advanceUnacknowledged(seg, ackPos, now);
    if (agreed_.sack && seg.options.sackCount > 0) processSack(seg, ackPos, now);
    std::uint64_t lost = agreed_.sack ? 0 : detectLossWithoutSack(duplicate, advanced, ackPos);
    if (rate_.current().rtt) rtt_.sample(*rate_.current().rtt, now);  // before RACK, which measures against it
    lost += rackDetectLoss(now);
    updateRecovery(lost, priorInflight, now);
    if (rate_.newlyDelivered() > 0 || snd_.lostUnreported > 0) sampleController(now);
    if (advanced) rearmAfterAdvance(now);
    return onFinAcknowledged(now);
}

// An ACK for data never sent, or far below anything in flight, is answered and dropped.
bool connection::ackAcceptable(std::int64_t ackPos, timePoint now) {
    if (ackPos > snd_.max) {
        ack_.sendNow();
        return false;
    }
    if (ackPos < snd_.una - static_cast<std::int64_t>(snd_.maxWnd)) {
        sendChallengeAck(now);
        return false;
    }
    return true;
}

// The peer's window, taken from the newest segment only.
void connection::updateSendWindow(const tcpSegment& seg, std::int64_t ackPos) {
    if (ackPos >= snd_.una && snd_.newerWindow(seg)) {
        snd_.takeWindow(seg);
        if (snd_.wnd > 0) {
            persistAt_.reset();
            persistBackoff_ = 0;
        }
    }
    // A peer that answers with a closed window is alive and merely not reading: what we resend into that
    // window is not failing, however long the pause.
    if (snd_.wnd == 0) retries_ = 0;
}

// SND.UNA moves up to `ackPos`: the segments below it leave the scoreboard (delivered), their bytes the send
// ring, and the timeout's backoff starts over.
void connection::advanceUnacknowledged(const tcpSegment& seg, std::int64_t ackPos, timePoint now) {
    bool holeFiller = true;  // the first segment not SACKed before: what the echoed timestamp speaks of
    while (!snd_.board.empty() && snd_.board.front().start < ackPos) {
        sentSegment& s = snd_.board.front();
        if (holeFiller && !s.sacked) {
            holeFiller = false;
            if (s.retransmitted && agreed_.timestamps && seg.options.timestamp) {
                undo_.provenByTimestamp(s.start, seg.options.timestamp->second);
            }
        }
        if (s.end > ackPos) {
            // Acknowledged in part: keep the rest in flight.
            std::int64_t done = ackPos - s.start;
            if (!s.sacked && !s.lost) snd_.pipe -= static_cast<std::uint64_t>(done);
            if (!s.countedDelivered) rate_.onPartlyDelivered(static_cast<std::uint64_t>(done));
            s.start = ackPos;
            break;
        }
        if (!s.sacked) {
            if (s.lost) {
                --snd_.lostPending;
            } else {
                snd_.pipe -= static_cast<std::uint64_t>(s.end - s.start);
            }
            deliverSegment(s, now, seg);
        }
        snd_.board.popFront();
    }
    snd_.releaseAcknowledged(ackPos);
    snd_.una = ackPos;
    if (snd_.nxt < snd_.una) snd_.nxt = snd_.una;
    rtt_.clearBackoff();
    retries_ = 0;
    rack_.probeAnswered();
    rate_.endAppLimitedIfDelivered();
}

// Without SACK the classic signals stand in: three duplicate ACKs resend the first segment, each partial ACK
// in recovery the next one, and each duplicate stands for one segment delivered. Returns the segments newly
// presumed lost that start a recovery.
std::uint64_t connection::detectLossWithoutSack(bool duplicate, bool advanced, std::int64_t ackPos) {
    if (duplicate) {
        int inARow = recovery_.duplicateAck();
        if (recovery_.active()) rate_.assumeDelivered(effectiveMss());
        if (inARow == 3 && !recovery_.active() && !snd_.board.empty()) {
            snd_.markLost(snd_.board.first());
            return 1;
        }
    } else if (advanced) {
        recovery_.newDataAcked();
        if (recovery_.active() && ackPos < recovery_.point() && !snd_.board.empty() && !snd_.board.front().retransmitted) {
            snd_.markLost(snd_.board.first());
        }
    }
    return 0;
}

// Enters recovery on a loss, counts what this ACK delivered towards proportional rate reduction, leaves
// recovery once the recovery point is acknowledged, and undoes an episode whose resends all proved needless.
void connection::updateRecovery(std::uint64_t lost, std::uint64_t priorInflight, timePoint now) {
    if (lost > 0 && !recovery_.active()) enterRecovery(now, priorInflight);
    if (recovery_.active()) {
        recovery_.onDelivered(rate_.newlyDelivered());
        if (snd_.una >= recovery_.point()) exitRecovery(now);
    }
    if (undo_.allNeedless()) undoRecovery();
}

// Tells the congestion controller what this ACK delivered and what was lost since it last heard.
void connection::sampleController(timePoint now) {
    const auto& delivery = rate_.current();
    ackSample sample;
    sample.now = now;
    sample.bytesDelivered = rate_.newlyDelivered();
    sample.bytesLost = std::exchange(snd_.lostUnreported, 0);
    sample.inflight = snd_.pipe;
    sample.delivered = rate_.delivered();
    sample.priorDelivered = delivery.priorDelivered;
    sample.appLimited = delivery.appLimited;
    sample.rtt = delivery.rtt;
    sample.minRtt = rtt_.minRtt();
    sample.srtt = rtt_.srtt();
    sample.inRecovery = recovery_.reducing();  // after a timeout the window regrows at once
    if (auto rate = rate_.rate(rtt_.valid(), rtt_.minRtt())) sample.deliveryRate = *rate;
    cc_->onAck(sample);
    tuneSendBuffer();
}

// New data acknowledged: the loss timer counts again from now, or stops with nothing in flight.
void connection::rearmAfterAdvance(timePoint now) {
    if (snd_.board.empty()) {
        lossTimerAt_.reset();
        lossTimerKind_ = lossTimerKind::none;
    } else if (lossTimerKind_ != lossTimerKind::reorder) {
        // A reordering wait this ACK started stays: it is sooner than any probe or timeout.
        armLossTimer(now);
    }
}

// Our FIN acknowledged moves the closing states on. False when that closed the connection.
bool connection::onFinAcknowledged(timePoint now) {
    if (!finAcked()) return true;
    switch (state_) {
        case tcpState::finWait1:
            state_ = tcpState::finWait2;
            if (userClosed_) orphanAt_ = now + tcpDefaults::orphanFinWait2;
            break;
        case tcpState::closing: enterTimeWait(now); break;
        case tcpState::lastAck: becomeClosed({}); return false;
        default: break;
    }
    return true;
}

void connection::deliverSegment(sentSegment& s, timePoint now, const tcpSegment& seg) {
    if (s.countedDelivered) return;  // SACKed once before a timeout forgot it: counted then
    s.countedDelivered = true;
    rate_.onDelivered(s, now);
    rackUpdate(s, now, seg);
}

// The SACK blocks of an ACK walked for data newly reported: each new piece marks what it covers delivered.
void connection::processSack(const tcpSegment& seg, std::int64_t ackPos, timePoint now) {
    std::array<seqRange, maxSackBlocks> blocks{};
    std::size_t count = takeSackBlocks(seg, ackPos, blocks);
    for (std::size_t b = 0; b < count; ++b) {
        std::array<seqRange, maxSackBlocks + 1> pieces{};
        std::size_t pieceCount = snd_.uncachedPieces(blocks[b], pieces);
        for (std::size_t k = 0; k < pieceCount; ++k) markSacked(pieces[k], blocks[b], now, seg);
    }
    std::copy_n(blocks.begin(), count, snd_.sackCache.begin());
    snd_.sackCacheCount = count;
}

// The blocks that report data between SND.UNA and what was sent; a first block below the ACK or inside the
// second is a duplicate report and counts as one instead.
std::size_t connection::takeSackBlocks(const tcpSegment& seg, std::int64_t ackPos,
                                       std::array<seqRange, maxSackBlocks>& blocks) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < seg.options.sackCount; ++i) {
        std::int64_t left = unwrapSeq(seg.options.sack[i].left, snd_.iss, snd_.una);
        std::int64_t right = unwrapSeq(seg.options.sack[i].right, snd_.iss, snd_.una);
        if (right <= left || right - left > (std::int64_t{1} << 30)) continue;
        if (i == 0) {
            bool below = left < ackPos;
            bool inside = seg.options.sackCount > 1 &&
                          left >= unwrapSeq(seg.options.sack[1].left, snd_.iss, snd_.una) &&
                          right <= unwrapSeq(seg.options.sack[1].right, snd_.iss, snd_.una);
            if (below || inside) {
                // A duplicate report: something we resent had arrived already, or the path reorders.
                ++stats_.dsacksReceived;
                undo_.provenByDuplicate(left, right);
                rack_.noteReordering();
                continue;
            }
        }
        if (right > snd_.max) continue;
        left = std::max(left, snd_.una);
        if (right > left) blocks[count++] = seqRange{left, right};
    }
    return count;
}

// Marks the segments that lie wholly inside `block` and overlap `piece` of it.
void connection::markSacked(seqRange piece, seqRange block, timePoint now, const tcpSegment& seg) {
    for (auto i = snd_.board.firstEndingAfter(piece.start); i < snd_.board.endIndex(); ++i) {
        sentSegment& s = snd_.board[i];
        if (s.start >= piece.end) break;
        if (s.sacked || s.start < block.start || s.end > block.end) continue;
        // Delivered after data sent later, without being resent: the path reorders.
        rack_.onSacked(s);
        s.sacked = true;
        if (s.lost) {
            s.lost = false;
            --snd_.lostPending;
        } else {
            snd_.pipe -= static_cast<std::uint64_t>(s.end - s.start);
            snd_.board.leaveFlight(i);
        }
        deliverSegment(s, now, seg);
    }
}

void connection::processData(const tcpSegment& seg, std::int64_t seqPos, timePoint now) {
    auto fresh = rcv_.newInWindow(seg, seqPos);
    if (!fresh) {
        ack_.sendNow();  // a duplicate, or beyond the window: our ACK tells the sender where we are
        return;
    }
    auto [start, payload] = *fresh;
    std::int64_t end = fresh->end();
    if (userClosed_) {
        // Nobody will read this: reset, so the peer does not believe it was delivered.
        abort();
        error_ = std::make_error_code(std::errc::connection_reset);
        return;
    }
    measureReceiverRtt(seg, now);
    if (start > rcv_.nxt && config_.budget && config_.budget->exceeded()) {
        ack_.sendNow();  // over the shared budget: data beyond a gap goes first (the sender resends it)
        return;
    }
    bool hadGap = !rcv_.outOfOrder.empty();
    rcv_.place(start, payload, effectiveMss());
    if (seg.has(tcpFlag::psh)) rcv_.pushedTo = std::max(rcv_.pushedTo, end);
    if (start == rcv_.nxt) {
        rcv_.advanceInOrder(end, now);
        ack_.onInOrderData(payload.size() >= effectiveMss(), hadGap, now);
        if (rcv_.pendingFin && *rcv_.pendingFin == rcv_.nxt) consumeFin(now);
    } else {
        ack_.sendNow();  // out of order: a duplicate ACK with SACK blocks, at once
    }
    tuneReceiveBuffer(now);
}

// The receiver's view of the round trip, for buffer tuning.
void connection::measureReceiverRtt(const tcpSegment& seg, timePoint now) {
    if (!agreed_.timestamps || !seg.options.timestamp || seg.options.timestamp->second == 0) return;
    std::uint32_t echo = seg.options.timestamp->second;
    if (seg.payload.size() < effectiveMss() || !receiveTuning_.takeEcho(echo)) return;
    auto elapsed = static_cast<std::int32_t>(agreed_.tsNow(now) - echo);
    if (elapsed >= 0) receiveTuning_.addRttSample(elapsed);
}

}  // namespace netstack
