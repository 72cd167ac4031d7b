// The WireGuard device: peers configured by key=value text, a transport for datagrams, and a
// virtual interface that receives decrypted IP packets. Everything runs on one executor; the
// protocol work is synchronous, with a receive loop per receive function, one sender loop that
// feeds the transport in order, and one timer loop.
//
// Outbound backpressure: the sender loop hands datagrams to the transport one call at a time, and
// a transport may take long to accept them. Meanwhile each peer's data queue grows; once a batch
// from the interface leaves one past its high-water mark, sendPackets() says so and the interface
// holds further packets until resumeOutput(). Handshake messages do not count against a peer's
// data budget, and one peer's backlog never displaces another peer's datagrams.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "base/error.h"
#include "base/task_group.h"
#include "wg/allowed_ips.h"
#include "wg/bind.h"
#include "wg/constants.h"
#include "wg/cookie.h"
#include "wg/datagram.h"
#include "wg/handshake.h"
#include "wg/logger.h"
#include "wg/source_limiter.h"
#include "wg/tun_interface.h"

namespace wg {

class peer;
struct keypair;

struct deviceOptions {
    // The monotonic clock all protocol timing reads; tests drive it.
    std::function<timePoint()> clock;
    std::size_t mtu = defaultMtu;
    // Diffie-Hellman operations of handshake work per second at which the device starts to answer
    // handshakes without a valid cookie with a cookie reply, for the next second. Zero: always.
    std::size_t underLoadDhPerSecond = wg::underLoadDhPerSecond;
    // The retry jitter; tests give a fixed sequence. By default uniform in [0, maxTimerJitter).
    std::function<duration()> jitter;
    // Message-count limits of a session; lower values let tests reach them.
    std::uint64_t rekeyAfterMessages = wg::rekeyAfterMessages;
    std::uint64_t rejectAfterMessages = wg::rejectAfterMessages;
    // Per-peer outbound data queue: the mark past which sendPackets() asks the caller to wait (it
    // resumes at half of it) and the cap beyond which packets are dropped.
    std::size_t outboundHighWater = wg::outboundHighWater;
    std::size_t outboundHardCap = wg::outboundHardCap;
};

// What tests and debugging read about one peer.
struct peerStatus {
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;
    std::optional<std::chrono::system_clock::time_point> lastHandshake;
    std::string endpoint;
    bool hasCurrent = false, hasPrevious = false, hasNext = false;
    std::uint64_t currentSendCounter = 0;
    std::size_t staged = 0;
    std::size_t queued = 0;  // data datagrams waiting for the transport
    int handshakeAttempts = 0;
};

class device {
public:
    // The interface and the transport must outlive the device; the device closes the transport
    // when it is closed or destroyed.
    device(asio::any_io_executor executor, tunInterface& tun, bind& transport, logger log,
           deviceOptions options = {});
    ~device();
    device(const device&) = delete;
    device& operator=(const device&) = delete;

    // Applies configuration lines (key=value, each ended by a line feed). Device keys: private_key,
    // listen_port, fwmark, replace_peers; public_key selects or creates a peer, and then: remove,
    // update_only, preshared_key, endpoint, persistent_keepalive_interval, replace_allowed_ips,
    // allowed_ip, protocol_version. The first malformed line or value ends it with an error;
    // the lines before it stay applied and none after it is.
    base::status set(std::string_view config);
    // The state as key=value lines: device keys, then one block per peer.
    [[nodiscard]] std::string get() const;

    // Opens the transport and starts the loops. Fails with the transport's error.
    base::status up();
    // Closes the transport, stops the timers, drops staged packets and wipes session keys.
    void close();
    // Completes once the loops of the device have ended: soon after close(), since close() cancels
    // them. A loop may be inside a transport call when the device closes; an owner that destroys the
    // transport after the device waits here first.
    asio::awaitable<void> join();
    [[nodiscard]] bool isUp() const { return up_; }

    // Encrypts and queues a batch of outbound IP packets (each routed to its peer as sendPacket does). Returns
    // false when the outbound queue is past its high-water mark after taking the batch: the caller should
    // stop handing packets until tunInterface::resumeOutput(). Packets are never dropped merely because of
    // this signal; a hard cap far beyond the mark protects memory from a caller that ignores it.
    bool sendPackets(std::span<const std::span<const std::uint8_t>> packets);
    // Encrypts and queues one outbound IP packet for the peer that routes its destination; packets
    // wait (bounded, oldest dropped first) while a handshake is in flight, and unroutable ones are
    // dropped. Returns what sendPackets() returns for a batch of one.
    bool sendPacket(std::span<const std::uint8_t> ipPacket);

    // One datagram from the transport; the receive loops call this, tests may too.
    void receiveDatagram(std::span<std::uint8_t> datagram, const endpointPtr& from);
    // Runs every timer that is due at the clock's present time.
    void runTimers();
    [[nodiscard]] std::optional<timePoint> nextTimer() const;

    [[nodiscard]] std::optional<base::bytes32> publicKey() const;
    [[nodiscard]] std::uint16_t listenPort() const { return listenPort_; }
    [[nodiscard]] std::optional<peerStatus> status(const base::bytes32& peerKey) const;
    [[nodiscard]] std::size_t peerCount() const { return peers_.size(); }

private:
    // configuration: the lines after a public_key line belong to that peer; before the first, to
    // the device
    struct peerSelection {
        peer* current = nullptr;
        bool ignoring = false;  // lines of a peer that update_only, remove or our own key set aside
        bool created = false;   // by this selection, so update_only undoes it
        [[nodiscard]] bool inDeviceSection() const { return !current && !ignoring; }
    };
    base::status selectPeer(std::string_view value, peerSelection& selected);
    base::status setDeviceLine(std::string_view key, std::string_view value);
    base::status setPeerLine(std::string_view key, std::string_view value, peerSelection& selected);
    void setPersistentKeepalive(peer& p, std::uint16_t seconds);
    base::status setPrivateKey(const base::bytes32& key);
    base::status setListenPort(std::uint16_t port);
    peer* createPeer(const base::bytes32& key);
    void removePeer(peer* p);
    base::status openTransport();

    // handshakes
    void sendHandshakeInitiation(peer& p, bool isRetry);
    void handleInitiation(std::span<const std::uint8_t> bytes, const endpointPtr& from);
    void handleResponse(std::span<const std::uint8_t> bytes, const endpointPtr& from);
    void handleCookieReply(std::span<const std::uint8_t> bytes);
    // Checks mac1, and under load mac2 and the per-source rate; may answer with a cookie reply.
    [[nodiscard]] bool admitHandshake(std::span<const std::uint8_t> bytes, std::uint32_t sender,
                                      const endpointPtr& from);
    void installSession(peer& p, const sessionKeys& keys);
    std::uint32_t newIndex(peer& p);
    void dropHandshakeIndex(peer& p);

    // transport data
    void handleTransport(std::span<std::uint8_t> bytes, const endpointPtr& from);
    [[nodiscard]] bool sourceAllowed(peer& p, std::span<const std::uint8_t> source);
    void sendTo(peer& p, std::span<const std::uint8_t> ipPacket);
    void sendStaged(peer& p);
    void sendKeepalive(peer& p);
    // Seals the packet into d after the room for the header and queues d; the packet is either
    // already there or is read from the caller's bytes. False if the keypair is spent (d untouched).
    [[nodiscard]] bool sealAndQueue(peer& p, keypair& kp, datagram& d, std::span<const std::uint8_t> packet);
    [[nodiscard]] std::size_t sealedSize(std::size_t packetSize) const;
    [[nodiscard]] static bool usable(const keypair* kp, std::uint64_t rejectAfter, timePoint now);
    void keepKeyFreshOnSend(peer& p);
    void keepKeyFreshOnReceive(peer& p);
    void wipeKeypairs(peer& p);
    void wipeKeypair(std::unique_ptr<keypair>& slot);

    // outbound queues
    void queueHandshake(peer& p, std::span<const std::uint8_t> message);
    void queueCookieReply(std::span<const std::uint8_t> message, const endpointPtr& to);
    void wakeSender();
    void dropQueued(peer& p);
    // Calls the interface's resumeOutput() once no peer's data queue is above its low-water mark.
    void resumeIfRoom();
    // The same check on the executor after the current work, if a resume is owed, unless the device
    // is gone by then.
    void resumeSoon();

    // timers
    void arm(std::optional<timePoint>& timer, timePoint at);
    [[nodiscard]] duration jitter() const;
    void timersDataSent(peer& p);
    void timersDataReceived(peer& p);
    void timersAnyAuthenticatedPacketSent(peer& p);
    void timersAnyAuthenticatedPacketReceived(peer& p);
    void timersAnyAuthenticatedPacketTraversal(peer& p);
    void timersHandshakeInitiated(peer& p);
    void timersHandshakeComplete(peer& p);
    void timersSessionDerived(peer& p);
    void expiredRetransmitHandshake(peer& p);
    void expiredSendKeepalive(peer& p);
    void expiredNewHandshake(peer& p);
    void expiredZeroKeyMaterial(peer& p);
    void expiredPersistentKeepalive(peer& p);

    // loops
    // Each loop stops once its group cancels it, and touches nothing of the device after that: the
    // interface may have destroyed the device meanwhile.
    asio::awaitable<void> receiveLoop(receiveFunction receive);
    asio::awaitable<void> senderLoop();
    void clearQueues();
    asio::awaitable<void> timerLoop();

    // Protocol time. A batch of work reads the clock once: within it, time stands still.
    [[nodiscard]] timePoint now() const { return frozenNow_ ? *frozenNow_ : options_.clock(); }
    // Freezes it for a scope; the interface may destroy the device inside that scope. The scope is a
    // call, often outside any task (the stack's flush, a test), so it watches the device's own
    // lifetime flag rather than a task's cancellation.
    class timeFreeze {
    public:
        explicit timeFreeze(device& d) : d_(d), owner_(!d.frozenNow_) {
            if (!owner_) return;
            d_.frozenNow_ = d_.options_.clock();
            lifetime_ = d_.lifetime_;
        }
        ~timeFreeze() {
            if (owner_ && !lifetime_.expired()) d_.frozenNow_.reset();
        }
        timeFreeze(const timeFreeze&) = delete;
        timeFreeze& operator=(const timeFreeze&) = delete;

    private:
        device& d_;
        bool owner_;
        std::weak_ptr<bool> lifetime_;
    };
    [[nodiscard]] std::chrono::system_clock::time_point wallNow() const;
    [[nodiscard]] bool underLoad() const;
    void noteHandshakeWork(int dhOperations);
    [[nodiscard]] static std::span<const std::uint8_t> sourceOf(const endpoint& from,
                                                                std::vector<std::uint8_t>& scratch);

    std::optional<timePoint> frozenNow_;
    // The retry jitter's generator: spreading retries needs no secret, and data sent after every
    // packet received draws from it, so it is a cheap one seeded once.
    mutable std::uint64_t jitterState_ = 0;
    asio::any_io_executor executor_;
    tunInterface& tun_;
    bind& bind_;
    logger log_;
    deviceOptions options_;
    std::chrono::system_clock::time_point wallBase_;
    timePoint clockBase_;

    localIdentity identity_;
    cookieChecker checker_;
    // Shared so that the sender loop can keep a peer across a transport call that outlives its removal.
    std::map<base::bytes32, std::shared_ptr<peer>> peers_;
    std::unordered_map<std::uint32_t, peer*> indices_;
    allowedIps routes_;
    std::uint16_t listenPort_ = 0;
    std::uint32_t fwmark_ = 0;
    bool up_ = false;

    datagramPool pool_;
    // Peers with queued handshake messages, and with queued data, in the order the sender serves them.
    ring<peer*> handshakeSendList_, dataSendList_;
    ring<std::pair<datagram, endpointPtr>> cookieOut_;
    bool senderIdle_ = false;
    bool outputFull_ = false;  // sendPackets() returned false and resumeOutput() is still owed
    asio::steady_timer sendWake_;
    asio::steady_timer timerWake_;
    timePoint scheduledWake_ = timePoint::max();
    // The device's tasks, by how long they may run: the sender and timer loops while the device is up,
    // the receive loops while their opening of the transport lasts, and work put off to a later turn
    // for as long as the device exists. Closing a group cancels its tasks; a new one starts with the
    // next up() or opening.
    std::optional<base::taskGroup> running_;
    std::optional<base::taskGroup> receiving_;
    base::taskGroup later_;
    std::shared_ptr<bool> lifetime_;  // expires when the device is destroyed; for timeFreeze

    // Load: Diffie-Hellman operations counted per one-second window.
    timePoint loadWindowStart_{};
    std::size_t dhThisWindow_ = 0;
    std::optional<timePoint> underLoadUntil_;
    sourceLimiter sources_;
};

}  // namespace wg
