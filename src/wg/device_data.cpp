// The transport data path: outbound IP packets routed, staged or sealed into a peer's queue, and
// inbound datagrams dispatched, opened, checked and delivered.
#include <algorithm>
#include <cstring>

#include "wg/device.h"
#include "wg/messages.h"
#include "wg/peer.h"

namespace wg {
namespace {

// Destination (outbound) or source (inbound) address of an IP packet, if its header is whole.
std::span<const std::uint8_t> ipAddress(std::span<const std::uint8_t> packet, bool destination) {
    if (packet.empty()) return {};
    int version = packet[0] >> 4;
    if (version == 4 && packet.size() >= 20) return packet.subspan(destination ? 16 : 12, 4);
    if (version == 6 && packet.size() >= 40) return packet.subspan(destination ? 24 : 8, 16);
    return {};
}

}  // namespace

bool device::sendPackets(std::span<const std::span<const std::uint8_t>> packets) {
    timeFreeze frozen(*this);
    bool full = false;
    // A batch mostly goes to one destination: its route is looked up once.
    std::span<const std::uint8_t> lastDst;
    peer* lastPeer = nullptr;
    for (auto packet : packets) {
        if (!up_) break;
        auto dst = ipAddress(packet, true);
        if (dst.empty()) continue;
        peer* p = lastPeer;
        if (!std::ranges::equal(dst, lastDst)) {
            p = routes_.lookup(dst);
            lastDst = dst;
            lastPeer = p;
        }
        if (!p) continue;
        sendTo(*p, packet);
        if (p->dataOut.size() >= options_.outboundHighWater) full = true;
    }
    if (full) outputFull_ = true;
    return !full;
}

bool device::sendPacket(std::span<const std::uint8_t> ipPacket) { return sendPackets(std::span(&ipPacket, 1)); }

bool device::usable(const keypair* kp, std::uint64_t rejectAfter, timePoint t) {
    return kp && kp->sendCounter < rejectAfter && t - kp->created < rejectAfterTime;
}

void device::sendTo(peer& p, std::span<const std::uint8_t> ipPacket) {
    // A caller that ignores the full signal loses what is past the cap. Staged packets are not held
    // to it when they flush: they were taken without a word of warning, and there are few of them.
    if (p.dataOut.size() >= options_.outboundHardCap) return;
    datagram d = pool_.take(sealedSize(ipPacket.size()));
    d.resize(transportHeaderSize + ipPacket.size());
    // The common case, a live session and nothing waiting: seal it at once.
    if (keypair* kp = p.current.get(); p.staged.empty() && usable(kp, options_.rejectAfterMessages, now())) {
        if (sealAndQueue(p, *kp, d, ipPacket)) {
            keepKeyFreshOnSend(p);
            return;
        }
    }
    if (!ipPacket.empty()) std::memcpy(d.data() + transportHeaderSize, ipPacket.data(), ipPacket.size());
    if (p.staged.size() >= maxStagedPackets) pool_.give(p.staged.pop_front());
    p.staged.push_back(std::move(d));
    sendStaged(p);
}

void device::sendKeepalive(peer& p) {
    if (p.staged.empty()) {
        datagram d = pool_.take(sealedSize(0));
        d.resize(transportHeaderSize);
        p.staged.push_back(std::move(d));
    }
    sendStaged(p);
}

void device::sendStaged(peer& p) {
    if (!up_ || p.staged.empty()) return;
    keypair* kp = p.current.get();
    if (!usable(kp, options_.rejectAfterMessages, now())) {
        sendHandshakeInitiation(p, false);
        return;
    }
    while (!p.staged.empty()) {
        datagram& d = p.staged.front();
        if (!sealAndQueue(p, *kp, d, d.bytes().subspan(transportHeaderSize))) {
            sendHandshakeInitiation(p, false);
            return;
        }
        (void)p.staged.pop_front();
    }
    keepKeyFreshOnSend(p);
}

std::size_t device::sealedSize(std::size_t packetSize) const {
    // Pad to a multiple of 16 but never past the MTU; the inner length field tells the real size.
    std::size_t mtu = options_.mtu;
    std::size_t last = packetSize > mtu ? packetSize % mtu : packetSize;
    std::size_t padded = std::min((last + 15) & ~std::size_t{15}, mtu);
    return transportHeaderSize + packetSize + (padded > last ? padded - last : 0) + base::aeadTagSize;
}

bool device::sealAndQueue(peer& p, keypair& kp, datagram& d, std::span<const std::uint8_t> packet) {
    if (kp.sendCounter >= options_.rejectAfterMessages) return false;
    if (!p.endpoint) {
        log_.debug(p.name + " - no known endpoint, datagram not sent");
        pool_.give(std::move(d));
    } else {
        const std::size_t total = sealedSize(packet.size());
        const std::size_t plain = total - transportHeaderSize - base::aeadTagSize;
        d.resize(total);
        auto body = d.bytes().subspan(transportHeaderSize);
        std::span<const std::uint8_t> input = packet;
        if (plain != packet.size() || packet.empty()) {
            // Padding: the packet and its zeros must lie together, in place.
            if (packet.data() != body.data() && !packet.empty()) std::memcpy(body.data(), packet.data(), packet.size());
            std::memset(body.data() + packet.size(), 0, plain - packet.size());
            input = body.first(plain);
        }
        std::uint64_t counter = kp.sendCounter++;
        transportView::emitHeader(d.bytes(), kp.remoteIndex, counter);
        if (!kp.sendCipher.seal(base::counterNonce(counter), input, {}, body)) {
            log_.error(p.name + " - encryption failed");
            pool_.give(std::move(d));  // the packet is lost, not retried
            return true;
        }
        p.dataOut.push_back(std::move(d));
        if (!p.waitingForDataSend) {
            p.waitingForDataSend = true;
            dataSendList_.push_back(&p);
        }
        wakeSender();
    }
    timersAnyAuthenticatedPacketTraversal(p);
    timersAnyAuthenticatedPacketSent(p);
    if (!packet.empty()) timersDataSent(p);
    return true;
}

void device::keepKeyFreshOnSend(peer& p) {
    const keypair* kp = p.current.get();
    if (!kp) return;
    if (kp->sendCounter > options_.rekeyAfterMessages || (kp->initiator && now() - kp->created >= rekeyAfterTime))
        sendHandshakeInitiation(p, false);
}

void device::keepKeyFreshOnReceive(peer& p) {
    if (p.sentLastMinuteHandshake) return;
    const keypair* kp = p.current.get();
    if (kp && kp->initiator && now() - kp->created >= lastMinuteRekey) {
        p.sentLastMinuteHandshake = true;
        sendHandshakeInitiation(p, false);
    }
}

void device::receiveDatagram(std::span<std::uint8_t> datagram, const endpointPtr& from) {
    timeFreeze frozen(*this);
    auto type = classify(datagram);
    if (!type) return;
    switch (*type) {
        case messageType::initiation:
            handleInitiation(datagram, from);
            break;
        case messageType::response:
            handleResponse(datagram, from);
            break;
        case messageType::cookieReply:
            handleCookieReply(datagram);
            break;
        case messageType::transport:
            handleTransport(datagram, from);
            break;
    }
}

void device::handleTransport(std::span<std::uint8_t> bytes, const endpointPtr& from) {
    auto view = transportView::parse(bytes);
    if (!view) return;
    auto it = indices_.find(view->receiver());
    if (it == indices_.end()) return;
    peer& p = *it->second;
    std::unique_ptr<keypair>* slot = nullptr;
    for (auto* s : {&p.current, &p.previous, &p.next})
        if (*s && (*s)->localIndex == view->receiver()) slot = s;
    if (!slot) return;
    keypair& kp = **slot;
    timePoint t = now();
    if (t - kp.created >= rejectAfterTime) return;
    std::uint64_t counter = view->counter();
    auto plaintext = bytes.subspan(transportHeaderSize, bytes.size() - transportMinSize);
    if (!kp.receiveCipher.open(base::counterNonce(counter), view->sealed(), {}, plaintext)) return;
    if (!kp.replay.accept(counter)) return;

    // Authenticated: the peer is where this came from, before anything is sent back to it.
    if (p.endpoint != from) p.endpoint = from;
    if (slot == &p.next) {
        // The initiator's first packet on the new session confirms it: rotate it in.
        wipeKeypair(p.previous);
        p.previous = std::move(p.current);
        p.current = std::move(p.next);
        log_.debug(p.name + " - keypair rotated in on first data from the initiator");
        timersHandshakeComplete(p);
        sendStaged(p);
    }
    p.rxBytes += bytes.size();
    keepKeyFreshOnReceive(p);
    timersAnyAuthenticatedPacketTraversal(p);
    timersAnyAuthenticatedPacketReceived(p);
    if (plaintext.empty()) return;  // keepalive
    timersDataReceived(p);

    std::size_t length = 0;
    int version = plaintext[0] >> 4;
    if (version == 4 && plaintext.size() >= 20) {
        length = base::loadBe16(plaintext.data() + 2);
        if (length < 20) return;
    } else if (version == 6 && plaintext.size() >= 40) {
        length = std::size_t{base::loadBe16(plaintext.data() + 4)} + 40;
    } else {
        return;
    }
    if (length > plaintext.size()) return;
    auto packet = plaintext.first(length);
    if (!sourceAllowed(p, ipAddress(packet, false))) return;
    tun_.deliver(packet);
}

bool device::sourceAllowed(peer& p, std::span<const std::uint8_t> source) {
    // The last source the table allowed for this peer, valid until the table changes.
    auto& last = p.lastAllowedSource;
    if (last.generation == routes_.generation() && std::ranges::equal(source, std::span(last.address).first(last.size)))
        return true;
    if (routes_.lookup(source) != &p) return false;
    last.generation = routes_.generation();
    last.size = source.size();
    std::copy(source.begin(), source.end(), last.address.begin());
    return true;
}

void device::wipeKeypair(std::unique_ptr<keypair>& slot) {
    if (!slot) return;
    auto it = indices_.find(slot->localIndex);
    if (it != indices_.end()) indices_.erase(it);
    slot.reset();  // the cipher objects cleanse their keys
}

void device::wipeKeypairs(peer& p) {
    wipeKeypair(p.previous);
    wipeKeypair(p.current);
    wipeKeypair(p.next);
}

}  // namespace wg
