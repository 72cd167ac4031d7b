// The device's handshake flow: sending initiations, answering them, taking responses and cookie
// replies, the load check, and installing the resulting sessions.
#include <openssl/crypto.h>

#include "base/crypto.h"
#include "wg/device.h"
#include "wg/messages.h"
#include "wg/peer.h"

namespace wg {

std::uint32_t device::newIndex(peer& p) {
    for (;;) {
        std::uint32_t index = 0;
        base::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&index), sizeof index));
        if (index != 0 && indices_.emplace(index, &p).second) return index;
    }
}

void device::dropHandshakeIndex(peer& p) {
    if (p.hs.localIndex == 0) return;
    auto it = indices_.find(p.hs.localIndex);
    if (it != indices_.end() && it->second == &p) indices_.erase(it);
}

void device::sendHandshakeInitiation(peer& p, bool isRetry) {
    if (!isRetry) p.handshakeAttempts = 0;
    timePoint t = now();
    if (p.lastSentHandshake && t - *p.lastSentHandshake < rekeyTimeout) return;
    if (!up_ || !identity_.valid || !p.secrets.staticSharedValid) return;
    p.lastSentHandshake = t;

    base::bytes32 ephemeral = base::randomKey();
    dropHandshakeIndex(p);
    std::uint32_t index = newIndex(p);
    initiationMessage msg;
    bool ok = createInitiation(p.hs, identity_, p.secrets, ephemeral, tai64n(wallNow()), index, msg);
    OPENSSL_cleanse(ephemeral.data(), ephemeral.size());
    if (!ok) {
        indices_.erase(index);
        log_.error(p.name + " - failed to create handshake initiation");
        return;
    }
    std::array<std::uint8_t, initiationSize> bytes;
    msg.emit(bytes);
    p.cookies.addMacs(bytes, t);
    log_.debug(p.name + " - sending handshake initiation");
    timersAnyAuthenticatedPacketTraversal(p);
    timersAnyAuthenticatedPacketSent(p);
    queueHandshake(p, bytes);
    timersHandshakeInitiated(p);
}

bool device::underLoad() {
    timePoint t = now();
    if (t - loadWindowStart_ >= 1s) {
        loadWindowStart_ = t;
        loadCount_ = 0;
    }
    if (++loadCount_ > options_.underLoadThreshold) underLoadUntil_ = t + 1s;
    return underLoadUntil_ && t < *underLoadUntil_;
}

bool device::allowSource(const std::vector<std::uint8_t>& source) {
    // 20 handshakes a second per source, bursts of 5.
    constexpr double perSecond = 20, burst = 5;
    timePoint t = now();
    if (sourceBuckets_.size() > 4096)
        std::erase_if(sourceBuckets_, [&](const auto& e) { return t - e.second.last > 1s; });
    auto [it, fresh] = sourceBuckets_.try_emplace(source, bucket{burst, t});
    auto& b = it->second;
    if (!fresh) {
        double elapsed = std::chrono::duration<double>(t - b.last).count();
        b.tokens = std::min(burst, b.tokens + elapsed * perSecond);
        b.last = t;
    }
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
}

bool device::admitHandshake(std::span<const std::uint8_t> bytes, std::uint32_t sender, const endpointPtr& from) {
    if (!checker_.checkMac1(bytes)) return false;
    if (!underLoad()) return true;
    auto source = from->dstToBytes();
    if (!checker_.checkMac2(bytes, source, now())) {
        auto reply = checker_.makeReply(bytes, sender, source, now());
        if (!reply) return false;
        std::array<std::uint8_t, cookieReplySize> out;
        reply->emit(out);
        queueCookieReply(out, from);
        return false;
    }
    return allowSource(source);
}

void device::handleInitiation(std::span<const std::uint8_t> bytes, const endpointPtr& from) {
    auto msg = initiationMessage::parse(bytes);
    if (!msg || !identity_.valid || !admitHandshake(bytes, msg->sender, from)) return;
    auto opened = openInitiation(identity_, *msg);
    if (!opened) return;
    auto it = peers_.find(opened->initiatorStatic);
    if (it == peers_.end()) return;
    peer& p = *it->second;
    std::uint32_t oldIndex = p.hs.localIndex;
    switch (finishInitiation(p.hs, p.secrets, *opened, *msg, now())) {
        case initiationVerdict::accepted:
            break;
        case initiationVerdict::replay:
            log_.debug(p.name + " - handshake replay refused");
            return;
        case initiationVerdict::flood:
            log_.debug(p.name + " - handshake flood refused");
            return;
        case initiationVerdict::invalid:
            return;
    }
    if (oldIndex != 0) {
        auto old = indices_.find(oldIndex);
        if (old != indices_.end() && old->second == &p) indices_.erase(old);
    }
    p.endpoint = from;
    p.rxBytes += bytes.size();
    log_.debug(p.name + " - received handshake initiation");
    timersAnyAuthenticatedPacketTraversal(p);
    timersAnyAuthenticatedPacketReceived(p);

    base::bytes32 ephemeral = base::randomKey();
    std::uint32_t index = newIndex(p);
    responseMessage resp;
    bool ok = createResponse(p.hs, p.secrets, ephemeral, index, resp);
    OPENSSL_cleanse(ephemeral.data(), ephemeral.size());
    if (!ok) {
        indices_.erase(index);
        p.hs.clear();
        log_.error(p.name + " - failed to create handshake response");
        return;
    }
    auto keys = beginSession(p.hs);
    if (!keys) return;
    installSession(p, *keys);
    p.lastSentHandshake = now();
    std::array<std::uint8_t, responseSize> out;
    resp.emit(out);
    p.cookies.addMacs(out, now());
    log_.debug(p.name + " - sending handshake response");
    timersSessionDerived(p);
    timersAnyAuthenticatedPacketTraversal(p);
    timersAnyAuthenticatedPacketSent(p);
    queueHandshake(p, out);
}

void device::handleResponse(std::span<const std::uint8_t> bytes, const endpointPtr& from) {
    auto msg = responseMessage::parse(bytes);
    if (!msg || !identity_.valid || !admitHandshake(bytes, msg->sender, from)) return;
    auto it = indices_.find(msg->receiver);
    if (it == indices_.end()) return;
    peer& p = *it->second;
    if (p.hs.state != handshakeState::initiationCreated || p.hs.localIndex != msg->receiver) return;
    if (!consumeResponse(p.hs, identity_, p.secrets, *msg)) return;
    p.endpoint = from;
    p.rxBytes += bytes.size();
    log_.debug(p.name + " - received handshake response");
    timersAnyAuthenticatedPacketTraversal(p);
    timersAnyAuthenticatedPacketReceived(p);
    auto keys = beginSession(p.hs);
    if (!keys) return;
    installSession(p, *keys);
    timersSessionDerived(p);
    timersHandshakeComplete(p);
    // Confirm the session at once: staged data if any, otherwise a keepalive.
    sendKeepalive(p);
}

void device::handleCookieReply(std::span<const std::uint8_t> bytes) {
    auto msg = cookieReplyMessage::parse(bytes);
    if (!msg) return;
    auto it = indices_.find(msg->receiver);
    if (it == indices_.end()) return;
    peer& p = *it->second;
    if (p.cookies.consumeReply(*msg, now())) log_.debug(p.name + " - received cookie reply");
}

void device::installSession(peer& p, const sessionKeys& keys) {
    auto kp = std::make_unique<keypair>(keys, now());
    if (keys.initiator) {
        if (p.next) {
            wipeKeypair(p.previous);
            p.previous = std::move(p.next);
            wipeKeypair(p.current);
        } else {
            wipeKeypair(p.previous);
            p.previous = std::move(p.current);
        }
        p.current = std::move(kp);
        log_.debug(p.name + " - new keypair in use (initiator)");
    } else {
        wipeKeypair(p.next);
        wipeKeypair(p.previous);
        p.next = std::move(kp);
        log_.debug(p.name + " - new keypair waiting for the initiator's first packet");
    }
    indices_[keys.localIndex] = &p;
}

}  // namespace wg
