// Path decisions: peers, disco acceptance, call-me-maybe bookkeeping and the maintenance tick.
#include "corvane/node/path_table.h"

#include <algorithm>

#include "base/crypto.h"

namespace corvane {

bool moreThan(const timeStamp& t, base::timePoint now, base::duration limit) { return !t || now - *t > limit; }

void pathTable::addPeer(const key& pub, const key& psk) { peers.try_emplace(pub, peerState{psk, {}, {}, {}, {}}); }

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

std::optional<key> pathTable::recordPing(const key& peer, const txid& id, base::timePoint now) {
    auto it = peers.find(peer);
    if (it == peers.end()) return std::nullopt;
    pending[id] = pendingPing{peer, now};
    it->second.lastPing = now;
    return it->second.psk;
}

probeOutcome pathTable::acceptProbe(const discoMessage& m, const udpEndpoint& from, base::timePoint now) {
    using what = probeOutcome::what;
    auto it = peers.find(m.sender);
    if (it == peers.end()) return {};
    peerState& p = it->second;
    auto expected = discoMAC(p.psk, m.magic(), m.sender, m.id);
    if (!base::constantTimeEqual(expected, m.mac)) return {};
    // Every authenticated probe vouches for its source, whatever else becomes of it.
    addrToPeer[from] = m.sender;
    if (m.kind == discoKind::ping) return {what::ping, p.psk, p.direct.has_value(), {}};

    auto entry = pending.find(m.id);
    if (entry == pending.end()) return {};
    pendingPing ping = entry->second;
    pending.erase(entry);
    if (ping.peer != m.sender) return {};
    p.lastPong = now;
    if (p.direct) return {what::pong, {}, false, {}};
    p.direct = from;
    return {what::pathSet, {}, false, now - ping.sent};
}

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

bool pathTable::punchGoesOn(const key& peer) const {
    auto it = peers.find(peer);
    return it != peers.end() && !it->second.direct;
}

bool pathTable::storeStunAddr(const udpEndpoint& ep) {
    bool changed = stunAddr != ep;
    stunAddr = ep;
    return changed;
}

tickPlan pathTable::tick(base::timePoint now, const std::function<void(const key&)>& lost) {
    tickPlan plan;
    for (auto& [k, p] : peers) {
        if (p.direct && moreThan(p.lastPong, now, directSilence)) {
            addrToPeer.erase(*p.direct);
            p.direct.reset();
            if (lost) lost(k);
        }
        if (p.direct) {
            if (moreThan(p.lastPing, now, keepAlivePing)) plan.pings.emplace_back(k, *p.direct);
        } else if (moreThan(p.lastCallMe, now, callMeRepeat)) {
            plan.callMes.push_back(k);
        }
    }
    std::erase_if(pending, [&](const auto& entry) { return now - entry.second.sent > pingExpiry; });
    return plan;
}

}  // namespace corvane
