// The WireGuard device: peers configured by key=value text, a transport for datagrams, and a
// virtual interface that receives decrypted IP packets. Everything runs on one executor; the
// protocol work is synchronous, with a receive loop per receive function, one sender loop that
// feeds the transport in order, and one timer loop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <deque>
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
#include "wg/allowed_ips.h"
#include "wg/bind.h"
#include "wg/constants.h"
#include "wg/cookie.h"
#include "wg/handshake.h"
#include "wg/logger.h"

namespace wg {

class peer;
struct keypair;

// The virtual network interface: takes the decrypted inbound IP packets.
class tunInterface {
public:
    virtual ~tunInterface() = default;
    virtual void deliver(std::span<const std::uint8_t> ipPacket) = 0;
};

struct deviceOptions {
    // The monotonic clock all protocol timing reads; tests drive it.
    std::function<timePoint()> clock;
    std::size_t mtu = defaultMtu;
    // Handshake messages per second beyond which the device answers with cookies instead.
    std::size_t underLoadThreshold = 256;
    // Message-count limits of a session; lower values let tests reach them.
    std::uint64_t rekeyAfterMessages = wg::rekeyAfterMessages;
    std::uint64_t rejectAfterMessages = wg::rejectAfterMessages;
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
    [[nodiscard]] bool isUp() const { return up_; }

    // Encrypts and sends one outbound IP packet to the peer that routes its destination; packets
    // wait (bounded) while a handshake is in flight. Unroutable packets are dropped.
    void sendPacket(std::span<const std::uint8_t> ipPacket);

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
    // configuration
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
    void sendStaged(peer& p);
    void sendKeepalive(peer& p);
    [[nodiscard]] bool encryptAndSend(peer& p, keypair& kp, std::span<const std::uint8_t> packet);
    void keepKeyFreshOnSend(peer& p);
    void keepKeyFreshOnReceive(peer& p);
    void sendToPeer(peer& p, std::vector<std::uint8_t> datagram);
    void queueDatagram(std::vector<std::uint8_t> datagram, endpointPtr to);
    void wipeKeypairs(peer& p);
    void wipeKeypair(std::unique_ptr<keypair>& slot);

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
    asio::awaitable<void> receiveLoop(receiveFunction receive, std::shared_ptr<bool> alive);
    asio::awaitable<void> senderLoop(std::shared_ptr<bool> alive);
    asio::awaitable<void> timerLoop(std::shared_ptr<bool> alive);

    [[nodiscard]] timePoint now() const { return options_.clock(); }
    [[nodiscard]] std::chrono::system_clock::time_point wallNow() const;
    [[nodiscard]] bool underLoad();
    [[nodiscard]] bool allowSource(const std::vector<std::uint8_t>& source);

    asio::any_io_executor executor_;
    tunInterface& tun_;
    bind& bind_;
    logger log_;
    deviceOptions options_;
    std::chrono::system_clock::time_point wallBase_;
    timePoint clockBase_;

    localIdentity identity_;
    cookieChecker checker_;
    std::map<base::bytes32, std::unique_ptr<peer>> peers_;
    std::unordered_map<std::uint32_t, peer*> indices_;
    allowedIps routes_;
    std::uint16_t listenPort_ = 0;
    std::uint32_t fwmark_ = 0;
    bool up_ = false;

    std::deque<std::pair<std::vector<std::uint8_t>, endpointPtr>> outbound_;
    asio::steady_timer sendWake_;
    asio::steady_timer timerWake_;
    timePoint scheduledWake_ = timePoint::max();
    std::shared_ptr<bool> alive_;

    // Load: handshake messages counted per one-second window.
    timePoint loadWindowStart_{};
    std::size_t loadCount_ = 0;
    std::optional<timePoint> underLoadUntil_;
    struct bucket {
        double tokens;
        timePoint last;
    };
    std::map<std::vector<std::uint8_t>, bucket> sourceBuckets_;
};

}  // namespace wg
