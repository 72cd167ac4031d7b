// Per-peer timers: one hook per protocol event and one handler per expiry.
#include "wg/device.h"
#include "wg/peer.h"

namespace wg {

// Keeps the per-peer deadlines that drive keepalives, handshake retries and key wiping. Protocol
// hooks set or clear optional deadlines on a peer, where an empty one means the timer is not
// running. arm() stores a deadline and, while the device is up, cancels timerWake_ if the deadline
// falls before scheduledWake_. nextTimer() finds the earliest deadline over all peers, and
// runTimers() clears each due one before calling its handler, so repetition comes from handlers or
// hooks arming again.
void device::arm(std::optional<timePoint>& timer, timePoint at) {
    timer = at;
    if (up_ && at < scheduledWake_) {
        scheduledWake_ = at;
        timerWake_.cancel();
    }
}

duration device::jitter() const {
    // A supplied jitter function replaces the generator completely, and its result is returned
    // without being reduced to the range.
    if (options_.jitter) return options_.jitter();
    // splitmix64
    std::uint64_t z = (jitterState_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    const auto r = static_cast<std::uint32_t>(z ^ (z >> 31));
    auto range = std::chrono::duration_cast<std::chrono::microseconds>(maxTimerJitter).count();
    // The remainder keeps the delay below range: with a range of 1000 and r of 2500 it is 500
    // microseconds. range must not be zero.
    return std::chrono::microseconds(r % static_cast<std::uint32_t>(range));
}

void device::timersDataSent(peer& p) {
    // A running deadline is kept, so the wait counts from the first unanswered data; moving it on
    // each send would let steady traffic postpone the handshake indefinitely.
    if (!p.newHandshakeAt) arm(p.newHandshakeAt, now() + keepaliveTimeout + rekeyTimeout + jitter());
}

void device::timersDataReceived(peer& p) {
    // The first packet starts the wait and later ones only note that another keepalive is owed,
    // which expiredSendKeepalive turns into one more wait.
    if (!p.sendKeepaliveAt)
        arm(p.sendKeepaliveAt, now() + keepaliveTimeout);
    else
        p.needAnotherKeepalive = true;
}

void device::timersAnyAuthenticatedPacketSent(peer& p) { p.sendKeepaliveAt.reset(); }

void device::timersAnyAuthenticatedPacketReceived(peer& p) { p.newHandshakeAt.reset(); }

void device::timersAnyAuthenticatedPacketTraversal(peer& p) {
    if (p.persistentKeepaliveInterval)
        arm(p.persistentKeepaliveAt, now() + std::chrono::seconds(p.persistentKeepaliveInterval));
}

void device::timersHandshakeInitiated(peer& p) { arm(p.retransmitHandshakeAt, now() + rekeyTimeout + jitter()); }

void device::timersHandshakeComplete(peer& p) {
    p.retransmitHandshakeAt.reset();
    p.handshakeAttempts = 0;
    p.sentLastMinuteHandshake = false;
    p.lastHandshake = wallNow();
    log_.debug(p.name + " - handshake completed");
}

void device::timersSessionDerived(peer& p) { arm(p.zeroKeyMaterialAt, now() + zeroKeysAfter); }

void device::expiredRetransmitHandshake(peer& p) {
    // Counting from zero with a limit of 3, four expiries retry and raise the count to 4; the
    // fifth gives up and reports 5 attempts, the first send included.
    if (p.handshakeAttempts > maxTimerHandshakes) {
        log_.debug(p.name + " - handshake did not complete after " + std::to_string(maxTimerHandshakes + 2) +
                   " attempts, giving up");
        p.sendKeepaliveAt.reset();
        p.staged.clear();
        if (!p.zeroKeyMaterialAt) arm(p.zeroKeyMaterialAt, now() + zeroKeysAfter);
        return;
    }
    ++p.handshakeAttempts;
    log_.debug(p.name + " - handshake did not complete after " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(rekeyTimeout).count()) +
               " seconds, retrying (try " + std::to_string(p.handshakeAttempts + 1) + ")");
    if (p.endpoint) p.endpoint->clearSrc();
    sendHandshakeInitiation(p, true);
}

void device::expiredSendKeepalive(peer& p) {
    sendKeepalive(p);
    if (p.needAnotherKeepalive) {
        p.needAnotherKeepalive = false;
        arm(p.sendKeepaliveAt, now() + keepaliveTimeout);
    }
}

void device::expiredNewHandshake(peer& p) {
    log_.debug(p.name + " - no reply to data for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(keepaliveTimeout + rekeyTimeout).count()) +
               " seconds, starting a new handshake");
    if (p.endpoint) p.endpoint->clearSrc();
    sendHandshakeInitiation(p, false);
}

void device::expiredZeroKeyMaterial(peer& p) {
    log_.debug(p.name + " - wiping session keys after " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(zeroKeysAfter).count()) +
               " seconds without a new session");
    wipeKeypairs(p);
    dropHandshakeIndex(p);
    p.hs.clear();
}

void device::expiredPersistentKeepalive(peer& p) {
    // The interval is tested again because it may have become zero after the timer was armed.
    if (p.persistentKeepaliveInterval) sendKeepalive(p);
}

std::optional<timePoint> device::nextTimer() const {
    std::optional<timePoint> best;
    for (const auto& [key, p] : peers_) {
        auto t = p->nextTimer();
        if (t && (!best || *t < *best)) best = t;
    }
    return best;
}

void device::runTimers() {
    timeFreeze frozen(*this);
    timePoint t = now();
    for (auto& [key, ptr] : peers_) {
        peer& p = *ptr;
        // Each due timer is disarmed before its handler runs, since handlers may re-arm it.
        auto due = [&](std::optional<timePoint>& timer) {
            if (!timer || *timer > t) return false;
            timer.reset();
            return true;
        };
        // The retransmit check comes first because giving up clears sendKeepaliveAt, which stops a
        // keepalive due in the same pass.
        if (due(p.retransmitHandshakeAt)) expiredRetransmitHandshake(p);
        if (due(p.sendKeepaliveAt)) expiredSendKeepalive(p);
        if (due(p.newHandshakeAt)) expiredNewHandshake(p);
        if (due(p.zeroKeyMaterialAt)) expiredZeroKeyMaterial(p);
        if (due(p.persistentKeepaliveAt)) expiredPersistentKeepalive(p);
    }
}

}  // namespace wg
