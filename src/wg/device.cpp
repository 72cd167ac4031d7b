// Device life cycle, the loops on the executor, and the transport data path.
#include "wg/device.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include <cstring>

#include "wg/messages.h"
#include "wg/peer.h"

namespace wg {

device::device(asio::any_io_executor executor, tunInterface& tun, bind& transport, logger log,
               deviceOptions options)
    : executor_(std::move(executor)), tun_(tun), bind_(transport), log_(std::move(log)),
      options_(std::move(options)), sendWake_(executor_), timerWake_(executor_),
      alive_(std::make_shared<bool>(false)) {
    if (!options_.clock) options_.clock = [] { return clockType::now(); };
    if (options_.mtu == 0 || options_.mtu > maxDatagram - transportMinSize) options_.mtu = defaultMtu;
    wallBase_ = std::chrono::system_clock::now();
    clockBase_ = now();
}

device::~device() {
    close();
    for (auto& [key, p] : peers_) {
        wipeKeypairs(*p);
        p->hs.clear();
    }
    OPENSSL_cleanse(identity_.privateKey.data(), identity_.privateKey.size());
}

std::chrono::system_clock::time_point device::wallNow() const {
    return wallBase_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now() - clockBase_);
}

std::optional<base::bytes32> device::publicKey() const {
    if (!identity_.valid) return std::nullopt;
    return identity_.publicKey;
}

base::status device::up() {
    if (up_) return {};
    if (auto r = openTransport(); !r) return r;
    up_ = true;
    asio::co_spawn(executor_, senderLoop(alive_), asio::detached);  // ends on close; nothing to report
    asio::co_spawn(executor_, timerLoop(alive_), asio::detached);   // likewise
    for (auto& [key, p] : peers_)
        if (p->persistentKeepaliveInterval) sendKeepalive(*p);
    return {};
}

base::status device::openTransport() {
    auto opened = bind_.open(listenPort_);
    if (!opened) return base::fail(opened.error());
    listenPort_ = opened->port;
    if (fwmark_) (void)bind_.setMark(fwmark_);
    *alive_ = false;
    alive_ = std::make_shared<bool>(true);
    for (auto& receive : opened->receivers)
        // A receive loop ends by itself when its opening closes; its errors are logged inside.
        asio::co_spawn(executor_, receiveLoop(std::move(receive), alive_), asio::detached);
    return {};
}

void device::close() {
    if (!up_) return;
    up_ = false;
    *alive_ = false;
    (void)bind_.close();
    sendWake_.cancel();
    timerWake_.cancel();
    outbound_.clear();
    for (auto& [key, p] : peers_) {
        p->retransmitHandshakeAt.reset();
        p->sendKeepaliveAt.reset();
        p->newHandshakeAt.reset();
        p->zeroKeyMaterialAt.reset();
        p->persistentKeepaliveAt.reset();
        p->staged.clear();
        wipeKeypairs(*p);
        dropHandshakeIndex(*p);
        p->hs.clear();
    }
}

asio::awaitable<void> device::receiveLoop(receiveFunction receive, std::shared_ptr<bool> alive) {
    std::vector<std::uint8_t> buffer(maxDatagram);
    for (;;) {
        std::span<std::uint8_t> slot(buffer);
        std::size_t size = 0;
        endpointPtr from;
        base::result<std::size_t> n = 0;
        try {
            n = co_await receive(std::span(&slot, 1), std::span(&size, 1), std::span(&from, 1));
        } catch (const std::exception& e) {
            // Not part of the transport's contract: report it and stop rather than spin.
            if (*alive) log_.error(std::string("receive loop ended: ") + e.what());
            co_return;
        }
        if (!*alive) co_return;
        if (!n) {
            if (isClosedError(n.error())) co_return;
            log_.debug("receive failed: " + n.error().message());
            continue;
        }
        if (*n >= 1 && from) receiveDatagram(std::span(buffer).first(std::min(size, buffer.size())), from);
    }
}

asio::awaitable<void> device::senderLoop(std::shared_ptr<bool> alive) {
    // Consecutive datagrams to the same endpoint go out in one send call, in order.
    constexpr std::size_t maxBatch = 64;
    std::vector<std::vector<std::uint8_t>> batch;
    std::vector<std::span<const std::uint8_t>> views;
    for (;;) {
        while (outbound_.empty()) {
            if (!*alive) co_return;
            sendWake_.expires_at(asio::steady_timer::time_point::max());
            co_await sendWake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        if (!*alive) co_return;
        endpointPtr to = outbound_.front().second;
        batch.clear();
        views.clear();
        while (!outbound_.empty() && outbound_.front().second == to && batch.size() < maxBatch) {
            batch.push_back(std::move(outbound_.front().first));
            outbound_.pop_front();
        }
        for (const auto& d : batch) views.emplace_back(d);
        base::status sent;
        try {
            sent = co_await bind_.send(views, to);
        } catch (const std::exception& e) {
            // A transport that throws must not end the only sender.
            sent = base::fail(std::string(e.what()));
        }
        if (!*alive) co_return;
        if (!sent) log_.debug("send to " + to->dstToString() + " failed: " + sent.error().message());
    }
}

void device::queueDatagram(std::vector<std::uint8_t> datagram, endpointPtr to) {
    if (!up_ || outbound_.size() >= maxOutboundQueue) return;
    outbound_.emplace_back(std::move(datagram), std::move(to));
    if (outbound_.size() == 1) sendWake_.cancel();
}

void device::sendToPeer(peer& p, std::vector<std::uint8_t> datagram) {
    if (!p.endpoint) {
        log_.debug(p.name + " - no known endpoint, datagram not sent");
        return;
    }
    p.txBytes += datagram.size();
    queueDatagram(std::move(datagram), p.endpoint);
}

void device::receiveDatagram(std::span<std::uint8_t> datagram, const endpointPtr& from) {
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

void device::sendPacket(std::span<const std::uint8_t> ipPacket) {
    auto dst = ipAddress(ipPacket, true);
    if (dst.empty()) return;
    peer* p = routes_.lookup(dst);
    if (!p || !up_) return;
    // The common case, a live session and nothing waiting: encrypt straight from the caller's bytes.
    if (keypair* kp = p->current.get(); kp && p->staged.empty() && kp->sendCounter < options_.rejectAfterMessages &&
                                        now() - kp->created < rejectAfterTime) {
        if (encryptAndSend(*p, *kp, ipPacket)) {
            keepKeyFreshOnSend(*p);
            return;
        }
    }
    if (p->staged.size() >= maxStagedPackets) p->staged.pop_front();
    p->staged.emplace_back(ipPacket.begin(), ipPacket.end());
    sendStaged(*p);
}

void device::sendKeepalive(peer& p) {
    if (p.staged.empty()) p.staged.emplace_back();
    sendStaged(p);
}

void device::sendStaged(peer& p) {
    if (!up_ || p.staged.empty()) return;
    keypair* kp = p.current.get();
    if (!kp || kp->sendCounter >= options_.rejectAfterMessages || now() - kp->created >= rejectAfterTime) {
        sendHandshakeInitiation(p, false);
        return;
    }
    while (!p.staged.empty()) {
        if (!encryptAndSend(p, *kp, p.staged.front())) {
            sendHandshakeInitiation(p, false);
            return;
        }
        p.staged.pop_front();
    }
    keepKeyFreshOnSend(p);
}

bool device::encryptAndSend(peer& p, keypair& kp, std::span<const std::uint8_t> packet) {
    if (kp.sendCounter >= options_.rejectAfterMessages) return false;
    std::uint64_t counter = kp.sendCounter++;
    // Pad to a multiple of 16 but never past the MTU; the inner length field tells the real size.
    std::size_t mtu = options_.mtu;
    std::size_t last = packet.size() > mtu ? packet.size() % mtu : packet.size();
    std::size_t padded = std::min((last + 15) & ~std::size_t{15}, mtu);
    std::size_t total = packet.size() + (padded > last ? padded - last : 0);
    std::vector<std::uint8_t> datagram(transportHeaderSize + total + base::aeadTagSize);
    transportView::emitHeader(datagram, kp.remoteIndex, counter);
    if (!packet.empty()) std::memcpy(datagram.data() + transportHeaderSize, packet.data(), packet.size());
    auto body = std::span(datagram).subspan(transportHeaderSize);
    if (!kp.sendCipher.seal(base::counterNonce(counter), body.first(total), {}, body)) {
        log_.error(p.name + " - encryption failed");
        return true;  // the packet is lost, not retried
    }
    sendToPeer(p, std::move(datagram));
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

    if (slot == &p.next) {
        // The initiator's first packet on the new session confirms it: rotate it in.
        wipeKeypair(p.previous);
        p.previous = std::move(p.current);
        p.current = std::move(p.next);
        log_.debug(p.name + " - keypair rotated in on first data from the initiator");
        timersHandshakeComplete(p);
        sendStaged(p);
    }
    p.endpoint = from;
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
    if (routes_.lookup(ipAddress(packet, false)) != &p) return;
    tun_.deliver(packet);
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

std::optional<peerStatus> device::status(const base::bytes32& peerKey) const {
    auto it = peers_.find(peerKey);
    if (it == peers_.end()) return std::nullopt;
    const peer& p = *it->second;
    peerStatus s;
    s.rxBytes = p.rxBytes;
    s.txBytes = p.txBytes;
    s.lastHandshake = p.lastHandshake;
    if (p.endpoint) s.endpoint = p.endpoint->dstToString();
    s.hasCurrent = p.current != nullptr;
    s.hasPrevious = p.previous != nullptr;
    s.hasNext = p.next != nullptr;
    s.currentSendCounter = p.current ? p.current->sendCounter : 0;
    s.staged = p.staged.size();
    s.handshakeAttempts = p.handshakeAttempts;
    return s;
}

}  // namespace wg
