// Path decisions: peers, disco acceptance, call-me-maybe bookkeeping and the maintenance tick.
#include "corvane/node/path_table.h"

#include <algorithm>

#include "base/crypto.h"
#include "corvane/node/limits.h"

namespace corvane {

// An unset time counts as past any limit, so a peer never pinged or called is due at once. The
// comparison is strict: with exactly the limit elapsed the answer is still false, which callMeWait
// allows for.
bool moreThan(const timeStamp& t, base::timePoint now, base::duration limit) { return !t || now - *t > limit; }

// try_emplace leaves a known peer untouched, so adding it again resets neither its pair key nor
// its direct path.
void pathTable::addPeer(const key& pub, const key& psk) { peers.try_emplace(pub, peerState{psk, {}, {}, {}, {}, {}, 0, {}}); }

bool pathTable::removePeer(const key& peer) {
    if (peers.erase(peer) == 0) return false;
    // With its pending pings gone, a late pong finds no entry, even if the peer has been added
    // again meanwhile.
    std::erase_if(pending, [&](const auto& e) { return e.second.peer == peer; });
    for (auto at = addrToPeer.begin(); at != addrToPeer.end();) {
        if (at->second == peer) {
            // The note goes first because its key is read through the iterator that the next line
            // erases.
            addrNotes.erase(at->first);
            at = addrToPeer.erase(at);
        } else {
            ++at;
        }
    }
    return true;
}

void pathTable::heard(const key& peer, base::timePoint now) {
    if (auto it = peers.find(peer); it != peers.end()) it->second.lastHeard = now;
}

// A peer never heard from wins outright; otherwise the earliest lastHeard does, and on a tie the
// first in map order. Empty only when there are no peers.
std::optional<key> pathTable::longestSilent() const {
    std::optional<key> out;
    timeStamp oldest;
    for (const auto& [k, p] : peers) {
        if (!out || !p.lastHeard || (oldest && *p.lastHeard < *oldest)) {
            out = k;
            oldest = p.lastHeard;
            if (!oldest) break;  // never heard from: nobody is older
        }
    }
    return out;
}

std::size_t pathTable::addrsOf(const key& peer, bool unconfirmedOnly) const {
    std::size_t n = 0;
    for (const auto& [ep, k] : addrToPeer) {
        if (k != peer) continue;
        auto note = addrNotes.find(ep);
        if (!unconfirmedOnly || (note != addrNotes.end() && !note->second.confirmed)) ++n;
    }
    return n;
}

std::size_t pathTable::pendingOf(const key& peer) const {
    return static_cast<std::size_t>(std::ranges::count_if(pending, [&](const auto& e) { return e.second.peer == peer; }));
}

void pathTable::forgetAddr(const udpEndpoint& ep) {
    addrToPeer.erase(ep);
    addrNotes.erase(ep);
}

// A ping may only claim a free endpoint, and a full quota refuses it rather than evicting another.
// A repeated ping from a held endpoint leaves the note's time alone, so pings cannot prolong an
// unconfirmed claim past its expiry in tick.
bool pathTable::admitPingSource(const key& sender, const udpEndpoint& from, base::timePoint now) {
    if (auto at = addrToPeer.find(from); at != addrToPeer.end()) return at->second == sender;
    if (addrsOf(sender, true) >= maxUnconfirmedAddrsPerPeer || addrsOf(sender) >= maxAddrsPerPeer) return false;
    addrToPeer[from] = sender;
    addrNotes[from] = addrNote{now, false};
    return true;
}

// A pong confirms its source, so it can take over an endpoint that another peer holds without
// using it as its direct path, and can evict an older one of the sender's. The sender must be in
// peers, which acceptProbe has checked; at() throws otherwise.
bool pathTable::admitPongSource(const key& sender, const udpEndpoint& from, base::timePoint now) {
    if (auto at = addrToPeer.find(from); at != addrToPeer.end()) {
        if (at->second == sender) {
            addrNotes[from] = addrNote{now, true};
            return true;
        }
        // Another peer's endpoint: its direct path stays its own; anything else it merely held.
        auto holder = peers.find(at->second);
        if (holder != peers.end() && holder->second.direct == from) return false;
        forgetAddr(from);
    }
    const auto& direct = peers.at(sender).direct;
    while (addrsOf(sender) >= maxAddrsPerPeer) {
        // The oldest endpoint of the peer that is not its direct path makes room.
        std::optional<udpEndpoint> oldest;
        auto oldestSince = base::timePoint::max();
        for (const auto& [ep, k] : addrToPeer) {
            if (k != sender || ep == direct) continue;
            auto note = addrNotes.find(ep);
            // An endpoint without a note sorts as the oldest and is evicted first.
            auto since = note == addrNotes.end() ? base::timePoint::min() : note->second.since;
            if (!oldest || since < oldestSince) {
                oldest = ep;
                oldestSince = since;
            }
        }
        // Only the direct path is left to evict, and that is never given up here.
        if (!oldest) return false;
        // oldest is a copy, not a reference into addrToPeer, so it stays valid while forgetAddr
        // erases from both maps.
        forgetAddr(*oldest);
    }
    addrToPeer[from] = sender;
    addrNotes[from] = addrNote{now, true};
    return true;
}

std::optional<udpEndpoint> pathTable::directOf(const key& peer) const {
    auto it = peers.find(peer);
    if (it == peers.end()) return std::nullopt;
    return it->second.direct;
}

std::optional<key> pathTable::peerAt(const udpEndpoint& from) const {
    auto it = addrToPeer.find(from);
    if (it == addrToPeer.end()) return std::nullopt;
    return it->second;
}

// Remembers the ping so that acceptProbe can match its pong, and returns the peer's pair key. At
// the limit the peer's own oldest pending ping makes room; other peers' entries are not touched.
std::optional<key> pathTable::recordPing(const key& peer, const txid& id, base::timePoint now) {
    auto it = peers.find(peer);
    if (it == peers.end()) return std::nullopt;
    if (pendingOf(peer) >= maxPendingPerPeer) {
        auto oldest = pending.end();
        for (auto e = pending.begin(); e != pending.end(); ++e)
            if (e->second.peer == peer && (oldest == pending.end() || e->second.sent < oldest->second.sent)) oldest = e;
        if (oldest != pending.end()) pending.erase(oldest);
    }
    pending[id] = pendingPing{peer, now};
    it->second.lastPing = now;
    return it->second.psk;
}

// Every refusal returns the same empty outcome. The MAC is checked before any state changes, so a
// message made without the pair key cannot use up a pending ping, a remembered id or an endpoint
// slot.
probeOutcome pathTable::acceptProbe(const discoMessage& m, const udpEndpoint& from, base::timePoint now) {
    using what = probeOutcome::what;
    auto it = peers.find(m.sender);
    if (it == peers.end()) return {};
    peerState& p = it->second;
    auto expected = discoMAC(p.psk, m.magic(), m.sender, m.id);
    if (!base::constantTimeEqual(expected, m.mac)) return {};
    if (m.kind == discoKind::ping) {
        // A ping carries no time of its own: its transaction id, remembered for its life, is what
        // tells a copy replayed from elsewhere.
        if (p.pingsSeen.contains(m.id) || p.pingsSeen.size() >= maxPingsSeenPerPeer) return {};
        if (!admitPingSource(m.sender, from, now)) return {};
        // The id is stored only once the source is admitted, so a refused ping does not fill the
        // set. A full set refuses new pings until tick expires old ids.
        p.pingsSeen.emplace(m.id, now);
        return {what::ping, p.psk, p.direct.has_value(), {}};
    }

    auto entry = pending.find(m.id);
    if (entry == pending.end()) return {};
    pendingPing ping = entry->second;
    // Erased before the sender is compared: an id is good for one authenticated pong, even one
    // from the wrong peer.
    pending.erase(entry);
    if (ping.peer != m.sender) return {};
    // Only an answer to our own ping vouches for its source: a copied pong has no pending ping left.
    if (!admitPongSource(m.sender, from, now)) return {};
    p.lastPong = now;
    // The first pong to arrive sets the path; later ones do not move it while it lasts.
    if (p.direct) return {what::pong, {}, false, {}};
    p.direct = from;
    // The last field is the round trip: a ping sent at 10.000 s and answered at 10.040 s gives 40
    // ms.
    return {what::pathSet, {}, false, now - ping.sent};
}

// The outer optional is empty for an unknown peer, the inner one while no public endpoint has been
// stored. The call is stamped here, which restarts the gap that callMeAnswerDue and callMeWait
// measure.
std::optional<std::optional<udpEndpoint>> pathTable::noteCallMe(const key& peer, base::timePoint now) {
    auto it = peers.find(peer);
    if (it == peers.end()) return std::nullopt;
    it->second.lastCallMe = now;
    return stunAddr;
}

std::optional<bool> pathTable::callMeAnswerDue(const key& src, base::timePoint now) const {
    auto it = peers.find(src);
    if (it == peers.end()) return std::nullopt;
    return moreThan(it->second.lastCallMe, now, callMeAnswerGap);
}

std::vector<key> pathTable::peersWithoutDirect() const {
    std::vector<key> out;
    for (const auto& [pub, state] : peers)
        if (!state.direct) out.push_back(pub);
    return out;
}

std::optional<base::duration> pathTable::callMeWait(const key& peer, base::timePoint now) const {
    auto it = peers.find(peer);
    if (it == peers.end()) return std::nullopt;
    const auto& last = it->second.lastCallMe;
    if (moreThan(last, now, callMeAnswerGap)) return base::duration::zero();
    // The limit is strict: the first moment past it.
    return *last + callMeAnswerGap - now + base::duration(1);
}

bool pathTable::punchGoesOn(const key& peer) const {
    auto it = peers.find(peer);
    return it != peers.end() && !it->second.direct;
}

bool pathTable::storeStunAddr(const udpEndpoint& ep) {
    bool changed = stunAddr != ep;
    stunAddr = ep;
    return changed;
}

// Only lists what is due; recordPing and noteCallMe stamp the times, so a peer is listed again
// each tick until one of them runs for it. The lost callback runs while peers is being iterated
// and must not add or remove peers.
tickPlan pathTable::tick(base::timePoint now, const std::function<void(const key&)>& lost) {
    tickPlan plan;
    for (auto& [k, p] : peers) {
        if (p.direct && moreThan(p.lastPong, now, directSilence)) {
            // The endpoint must be forgotten before reset(), which destroys the value passed here.
            // With direct cleared, the same pass can already plan a call-me-maybe for this peer.
            forgetAddr(*p.direct);
            p.direct.reset();
            if (lost) lost(k);
        }
        if (p.direct) {
            if (moreThan(p.lastPing, now, keepAlivePing)) plan.pings.emplace_back(k, *p.direct);
        } else if (moreThan(p.lastCallMe, now, callMeRepeat)) {
            plan.callMes.push_back(k);
        }
    }
    // From here on a pong to an expired ping is ignored, as its id no longer matches anything.
    std::erase_if(pending, [&](const auto& entry) { return now - entry.second.sent > pingExpiry; });
    for (auto& [k, p] : peers)
        std::erase_if(p.pingsSeen, [&](const auto& entry) { return now - entry.second > pingExpiry; });
    // Endpoints that only a ping claimed go unless a pong confirmed them within the ping's life.
    for (auto note = addrNotes.begin(); note != addrNotes.end();) {
        if (!note->second.confirmed && now - note->second.since > pingExpiry) {
            // addrToPeer goes first because the note's key is needed for it; both maps must lose
            // the endpoint together. Confirmed endpoints do not expire here.
            addrToPeer.erase(note->first);
            note = addrNotes.erase(note);
        } else {
            ++note;
        }
    }
    return plan;
}

}  // namespace corvane
