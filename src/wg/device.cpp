// Device life cycle, the loops on the executor, and the outbound queues the sender loop serves.
#include "wg/device.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include <algorithm>

#include "base/crypto.h"
#include "wg/messages.h"
#include "wg/peer.h"

namespace wg {
namespace {

// Brings the device up and down, moves datagrams between the transport and the protocol code, and
// wakes for protocol timers. Opening the transport starts one receive loop per receive function,
// and each loop passes its datagrams straight to receiveDatagram(). Outgoing messages wait in
// queues instead: a peer with something to send stands on a send list until the sender loop takes
// a batch and calls the transport. Everything shares one executor without locks, so the loops
// check for cancellation after a co_await or a call that may run the interface, before they touch
// the device again.
deviceOptions sanitized(deviceOptions o) {
    if (!o.clock) o.clock = [] { return clockType::now(); };
    if (o.mtu == 0 || o.mtu > maxDatagram - transportMinSize) o.mtu = defaultMtu;
    // Output resumes at half the mark, so the floor of 2 keeps that half at 1 or more; a mark of 1
    // would halve to 0.
    o.outboundHighWater = std::max<std::size_t>(o.outboundHighWater, 2);
    o.outboundHardCap = std::max(o.outboundHardCap, o.outboundHighWater);
    return o;
}

// Receive slots are whole datagrams; a transport that offers more per call than this gets this many.
constexpr int maxReceiveBatch = 64;

}  // namespace

device::device(asio::any_io_executor executor, tunInterface& tun, bind& transport, logger log,
               deviceOptions options)
    : executor_(std::move(executor)), tun_(tun), bind_(transport), log_(std::move(log)),
      options_(sanitized(std::move(options))), pool_(transportMinSize + options_.mtu), sendWake_(executor_),
      timerWake_(executor_), later_(executor_), lifetime_(std::make_shared<bool>(true)) {
    // Read together with clockBase_ as one pair, from which wallNow() derives wall time.
    wallBase_ = std::chrono::system_clock::now();
    clockBase_ = now();
    base::randomBytes(std::span(reinterpret_cast<std::uint8_t*>(&jitterState_), sizeof jitterState_));
}

device::~device() {
    // Dropped first, so that a timeFreeze still on the call stack finds the flag expired and
    // leaves this object alone.
    lifetime_.reset();
    close();
    // close() returns early on a device that is not up, so the keys are wiped here in either case.
    for (auto& [key, p] : peers_) {
        wipeKeypairs(*p);
        p->wipeSecrets();
    }
    OPENSSL_cleanse(identity_.privateKey.data(), identity_.privateKey.size());
}

// If the protocol clock has moved 90 s since construction, this gives wallBase_ plus 90 s, so it
// follows a test's clock and ignores later changes of the system time.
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
    running_.emplace(executor_);
    running_->spawn(senderLoop());
    running_->spawn(timerLoop());
    // Needs up_ set already: queueHandshake() drops messages while the device is down.
    for (auto& [key, p] : peers_)
        if (p->persistentKeepaliveInterval) sendKeepalive(*p);
    return {};
}

base::status device::openTransport() {
    auto opened = bind_.open(listenPort_);
    if (!opened) return base::fail(opened.error());
    // Keeps the port the transport reports, so that a later opening asks for the same one.
    listenPort_ = opened->port;
    if (fwmark_) (void)bind_.setMark(fwmark_);
    // The loops of an earlier opening are cancelled as their group is replaced; errors are logged inside.
    receiving_.emplace(executor_);
    for (auto& receive : opened->receivers) receiving_->spawn(receiveLoop(std::move(receive)));
    return {};
}

void device::close() {
    if (!up_) return;
    // Cleared before the teardown, so a repeated call returns at once and queueHandshake() takes
    // nothing more.
    up_ = false;
    if (running_) running_->close();
    if (receiving_) receiving_->close();
    (void)bind_.close();
    sendWake_.cancel();
    timerWake_.cancel();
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
    clearQueues();
}

// Waits without cancelling: on a device that is still up it completes only when the loops end. A
// group that was never created is skipped.
asio::awaitable<void> device::join() {
    if (running_) co_await running_->join();
    if (receiving_) co_await receiving_->join();
}

void device::clearQueues() {
    for (auto& [key, p] : peers_) dropQueued(*p);
    cookieOut_.clear();
    resumeSoon();
}

void device::resumeSoon() {
    if (!outputFull_) return;
    // Not from inside close() or set(): the interface may answer with packets at once.
    later_.spawn([](device& d) -> asio::awaitable<void> {
        // Taken before the post, so the check after it reads nothing of a device that may be gone.
        // The device comes in as a parameter because parameters live in the coroutine frame, while
        // captures would die with the temporary lambda.
        const auto life = co_await asio::this_coro::cancellation_state;
        co_await asio::post(asio::use_awaitable);
        if (!base::stopped(life)) d.resumeIfRoom();
    }(*this));
}

asio::awaitable<void> device::receiveLoop(receiveFunction receive) {
    const auto life = co_await asio::this_coro::cancellation_state;
    auto alive = [&] { return !base::stopped(life); };
    const auto batch = static_cast<std::size_t>(std::clamp(bind_.batchSize(), 1, maxReceiveBatch));
    // Slots a cache line more than 64 KiB apart: at exactly 64 KiB the starts of all slots would
    // share cache sets and push each other out.
    constexpr std::size_t stride = (maxDatagram + 63) / 64 * 64 + 64;
    // With a maxDatagram of 65535, say, the stride is 65536 + 64 = 65600 bytes, so 64 slots take
    // about 4 MiB, allocated once per loop.
    std::vector<std::uint8_t> storage(batch * stride);
    std::vector<std::span<std::uint8_t>> slots(batch);
    std::vector<std::size_t> sizes(batch);
    std::vector<endpointPtr> from(batch);
    for (std::size_t i = 0; i < batch; ++i) slots[i] = std::span(storage).subspan(i * stride, maxDatagram);
    for (;;) {
        base::result<std::size_t> n = 0;
        try {
            auto op = receive(slots, sizes, from);
            n = co_await std::move(op);
        } catch (const std::exception& e) {
            // Not part of the transport's contract: report it and stop rather than spin.
            if (alive()) log_.error(std::string("receive loop ended: ") + e.what());
            co_return;
        }
        if (!alive()) co_return;
        if (!n) {
            // A closed transport ends the loop quietly; other errors are logged and the receive is
            // tried again.
            if (isClosedError(n.error())) co_return;
            log_.debug("receive failed: " + n.error().message());
            continue;
        }
        {
            // The whole batch sees one clock reading. The scope ends before the next co_await, so
            // time is not held still while the loop is suspended.
            timeFreeze frozen(*this);
            for (std::size_t i = 0; i < std::min(*n, batch); ++i) {
                if (from[i]) receiveDatagram(slots[i].first(std::min(sizes[i], maxDatagram)), from[i]);
                // Delivering may have run the interface, which may have closed or destroyed the device.
                if (!alive()) break;
            }
        }
        if (!alive()) co_return;
        // Releases the endpoints while the loop waits, and leaves null any entry the next call
        // does not fill, which the check on from[i] then skips.
        for (auto& ep : from) ep.reset();
    }
}

asio::awaitable<void> device::senderLoop() {
    const auto life = co_await asio::this_coro::cancellation_state;
    auto alive = [&] { return !base::stopped(life); };
    std::vector<datagram> batch;
    std::vector<std::span<const std::uint8_t>> views;
    batch.reserve(maxSendBatch);
    views.reserve(maxSendBatch);
    for (;;) {
        if (!alive()) co_return;
        // Cookie replies and handshake messages first, then data, one peer per call in turn.
        std::shared_ptr<peer> owner;
        endpointPtr to;
        bool data = false;
        if (!cookieOut_.empty()) {
            // One reply per transport call, since each has its own destination.
            auto [d, ep] = cookieOut_.pop_front();
            batch.push_back(std::move(d));
            to = std::move(ep);
        } else if (!handshakeSendList_.empty()) {
            peer* p = handshakeSendList_.pop_front();
            // Cleared as the peer leaves the list, so a handshake message queued during the
            // transport call lists it again.
            p->waitingForHandshakeSend = false;
            owner = p->shared_from_this();
            to = p->endpoint;
            while (!p->handshakeOut.empty() && batch.size() < maxSendBatch) batch.push_back(p->handshakeOut.pop_front());
        } else if (!dataSendList_.empty()) {
            peer* p = dataSendList_.pop_front();
            // Keeps the peer alive across the send, because it may be removed from peers_ while
            // the transport is busy.
            owner = p->shared_from_this();
            to = p->endpoint;
            data = true;
            while (!p->dataOut.empty() && batch.size() < maxSendBatch) batch.push_back(p->dataOut.pop_front());
            // A peer with data left goes to the tail with its flag still set. With a batch limit
            // of 128, say, 300 queued datagrams leave as 128, 128 and 44, and other waiting peers
            // get their turns in between.
            if (p->dataOut.empty())
                p->waitingForDataSend = false;
            else
                dataSendList_.push_back(p);
        } else {
            // Nothing suspends between finding the queues empty and starting the wait, so no
            // wake-up is lost. The timer never expires by itself; wakeSender() cancels it, and
            // as_tuple delivers that as a value instead of an exception.
            senderIdle_ = true;
            sendWake_.expires_at(asio::steady_timer::time_point::max());
            co_await sendWake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            // The device may be gone: nothing of it is touched before this check.
            if (!alive()) co_return;
            senderIdle_ = false;
            continue;
        }

        std::size_t bytes = 0;
        for (const auto& d : batch) {
            // The views point into the buffers in batch, which therefore go back to the pool only
            // after the send has finished.
            views.emplace_back(d.bytes());
            bytes += d.size();
        }
        // Without an endpoint the batch is not sent, and its buffers just return to the pool.
        if (to) {
            base::status sent;
            try {
                auto op = bind_.send(views, to);
                sent = co_await std::move(op);
            } catch (const std::exception& e) {
                // A transport that throws must not end the only sender.
                sent = base::fail(std::string(e.what()));
            }
            if (!alive()) co_return;
            // Counted only once the transport has taken them; a failed call counts none.
            if (sent && owner) owner->txBytes += bytes;
            if (!sent) log_.debug("send to " + to->dstToString() + " failed: " + sent.error().message());
        }
        views.clear();
        for (auto& d : batch) pool_.give(std::move(d));
        batch.clear();
        if (data && owner->dataOut.size() <= options_.outboundHighWater / 2) {
            resumeIfRoom();
            if (!alive()) co_return;  // the interface may have closed the device
        }
    }
}

// A busy sender looks at the queues again before it sleeps, so only an idle one needs waking.
// Clearing the flag makes further calls do nothing until it sleeps again.
void device::wakeSender() {
    if (!senderIdle_) return;
    senderIdle_ = false;
    sendWake_.cancel();
}

void device::queueHandshake(peer& p, std::span<const std::uint8_t> message) {
    if (!up_) return;
    if (!p.endpoint) {
        log_.debug(p.name + " - no known endpoint, datagram not sent");
        return;
    }
    datagram d = pool_.take(message.size());
    std::copy(message.begin(), message.end(), d.data());
    // At the limit the oldest message gives way to the new one, unlike cookie replies, where the
    // new one is discarded.
    if (p.handshakeOut.size() >= maxQueuedHandshakes) pool_.give(p.handshakeOut.pop_front());
    p.handshakeOut.push_back(std::move(d));
    if (!p.waitingForHandshakeSend) {
        p.waitingForHandshakeSend = true;
        handshakeSendList_.push_back(&p);
    }
    wakeSender();
}

void device::queueCookieReply(std::span<const std::uint8_t> message, const endpointPtr& to) {
    if (!up_ || cookieOut_.size() >= maxQueuedCookieReplies) return;
    datagram d = pool_.take(message.size());
    std::copy(message.begin(), message.end(), d.data());
    cookieOut_.push_back({std::move(d), to});
    wakeSender();
}

void device::dropQueued(peer& p) {
    while (!p.handshakeOut.empty()) pool_.give(p.handshakeOut.pop_front());
    while (!p.dataOut.empty()) pool_.give(p.dataOut.pop_front());
    // The send lists hold raw pointers, so a peer must leave them before it is destroyed. The
    // flags tell whether it is listed and spare the scan otherwise.
    if (p.waitingForHandshakeSend) handshakeSendList_.eraseIf([&](peer* q) { return q == &p; });
    if (p.waitingForDataSend) dataSendList_.eraseIf([&](peer* q) { return q == &p; });
    p.waitingForHandshakeSend = p.waitingForDataSend = false;
}

void device::resumeIfRoom() {
    if (!outputFull_) return;
    // One peer above the low mark holds back the whole interface: with a high-water mark of 1000,
    // every queue must be down to 500 or fewer.
    for (const auto& [key, p] : peers_)
        if (p->dataOut.size() > options_.outboundHighWater / 2) return;
    // Cleared before the call, since the interface may send packets at once and fill a queue
    // again. Nothing of the device is used after the call, which may destroy it.
    outputFull_ = false;
    tun_.resumeOutput();
}

asio::awaitable<void> device::timerLoop() {
    const auto life = co_await asio::this_coro::cancellation_state;
    auto alive = [&] { return !base::stopped(life); };
    while (alive()) {
        auto next = nextTimer();
        // Records the deadline this wait aims at, with the maximum standing for no timer.
        scheduledWake_ = next.value_or(timePoint::max());
        // With no timer armed the loop still wakes hourly and looks again. An overdue timer gives
        // a negative wait, which is raised to zero below so that it runs at once.
        auto wait = next ? *next - now() : duration(std::chrono::hours(1));
        timerWake_.expires_after(std::max(wait, duration::zero()));
        co_await timerWake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (!alive()) co_return;
        runTimers();
    }
}

// Copies the values out, so the result stays valid after the peer changes or is removed; an
// unknown key gives nullopt.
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
    s.queued = p.dataOut.size();
    s.handshakeAttempts = p.handshakeAttempts;
    return s;
}

}  // namespace wg
