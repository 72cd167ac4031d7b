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
    if (p.lastSentHandshake && t - *p.lastSentHandshake < rekeyTimeout) {
        // Too soon after our last handshake message, often the response to the peer's own initiation
        // that crossed ours. Try again once the rate allows, or both sides may wait for each other
        // with nothing but responder keypairs until the application sends again.
        if (!p.retransmitHandshakeAt && (isRetry || !p.staged.empty()))
            arm(p.retransmitHandshakeAt, *p.lastSentHandshake + rekeyTimeout + jitter());
        return;
    }
    if (!up_ || !identity_.valid || !p.secrets.staticSharedValid) return;
    p.lastSentHandshake = t;

    base::bytes32 ephemeral = base::randomKey();
    dropHandshakeIndex(p);
    std::uint32_t index = newIndex(p);
    initiationMessage msg;
    bool ok = createInitiation(p.hs, identity_, p.secrets, ephemeral, tai64n(wallNow()), index, msg);
    OPENSSL_cleanse(ephemeral.data(), ephemeral.size());
    noteHandshakeWork(2);  // the ephemeral public key and es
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

void device::noteHandshakeWork(int dhOperations) {
    timePoint t = now();
    if (t - loadWindowStart_ >= 1s) {
        loadWindowStart_ = t;
        dhThisWindow_ = 0;
    }
    dhThisWindow_ += static_cast<std::size_t>(dhOperations);
    if (dhThisWindow_ >= options_.underLoadDhPerSecond) underLoadUntil_ = t + 1s;
}

bool device::underLoad() const {
    // Only work actually done counts: messages answered with a cookie cost no Diffie-Hellman and
    // do not extend the load, so a sender without a valid cookie cannot hold it on cheaply.
    if (options_.underLoadDhPerSecond == 0) return true;
    return underLoadUntil_ && now() < *underLoadUntil_;
}

std::span<const std::uint8_t> device::sourceOf(const endpoint& from, std::vector<std::uint8_t>& scratch) {
    // The address alone where there is one, so a sender cannot gain buckets by changing its port; the
    // endpoint's own bytes where the transport has no address (peers named by key, for example).
    asio::ip::address ip = from.dstIP();
    if (ip.is_unspecified()) {
        scratch = from.dstToBytes();
    } else if (ip.is_v4()) {
        auto b = ip.to_v4().to_bytes();
        scratch.assign(b.begin(), b.end());
    } else {
        auto b = ip.to_v6().to_bytes();
        scratch.assign(b.begin(), b.end());
    }
    return scratch;
}

bool device::admitHandshake(std::span<const std::uint8_t> bytes, std::uint32_t sender, const endpointPtr& from) {
    if (!checker_.checkMac1(bytes)) return false;
    if (!underLoad()) return true;
    // Cookies bind address and port, as the transport gives them.
    auto cookieSource = from->dstToBytes();
    if (!checker_.checkMac2(bytes, cookieSource, now())) {
        auto reply = checker_.makeReply(bytes, sender, cookieSource, now());
        if (!reply) return false;
        std::array<std::uint8_t, cookieReplySize> out;
        reply->emit(out);
        queueCookieReply(out, from);
        return false;
    }
    std::vector<std::uint8_t> scratch;
    return sources_.allow(sourceOf(*from, scratch), now());
}

void device::handleInitiation(std::span<const std::uint8_t> bytes, const endpointPtr& from) {
    auto msg = initiationMessage::parse(bytes);
    if (!msg || !identity_.valid || !admitHandshake(bytes, msg->sender, from)) return;
    auto opened = openInitiation(identity_, *msg);
    noteHandshakeWork(1);  // es
    if (!opened) return;
    auto it = peers_.find(opened->initiatorStatic);
    if (it == peers_.end()) return;
    peer& p = *it->second;
    // The answer is worked out in a state of its own, which a session start leaves wiped. An
    // initiation of ours to this peer that is still pending stays valid: when both sides initiate
    // at once, each response then completes a session instead of finding its handshake replaced.
    handshake answer;
    answer.greatestTimestamp = p.hs.greatestTimestamp;
    answer.lastInitiationConsumed = p.hs.lastInitiationConsumed;
    switch (finishInitiation(answer, p.secrets, *opened, *msg, now())) {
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
    p.hs.greatestTimestamp = answer.greatestTimestamp;
    p.hs.lastInitiationConsumed = answer.lastInitiationConsumed;
    p.endpoint = from;
    p.rxBytes += bytes.size();
    log_.debug(p.name + " - received handshake initiation");
    timersAnyAuthenticatedPacketTraversal(p);
    timersAnyAuthenticatedPacketReceived(p);

    base::bytes32 ephemeral = base::randomKey();
    std::uint32_t index = newIndex(p);
    responseMessage resp;
    bool ok = createResponse(answer, p.secrets, ephemeral, index, resp);
    OPENSSL_cleanse(ephemeral.data(), ephemeral.size());
    noteHandshakeWork(3);  // the ephemeral public key, ee and se
    if (!ok) {
        indices_.erase(index);
        log_.error(p.name + " - failed to create handshake response");
        return;
    }
    auto keys = beginSession(answer);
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
    bool consumed = consumeResponse(p.hs, identity_, p.secrets, *msg);
    noteHandshakeWork(2);  // ee and se
    if (!consumed) return;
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
