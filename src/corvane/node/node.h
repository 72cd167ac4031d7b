// The overlay node: a key pair and tunnel address, a connection to the relay, a UDP socket for
// direct paths, and a WireGuard engine whose transport is a relayBind and whose network interface
// is the user-space stack. Datagrams to a peer go by its direct UDP path once an authenticated pong
// has set one, and by the relay otherwise.
//
// Everything runs on the executor of the coroutine that called newNode, on one thread; nothing in
// here may be called from another thread. Life cycle: newNode, then set `endpoint`, `onMeow`,
// `onPath`, then start(), then addPeer() and the tunnel. close() ends it (connect does on its way
// out); shutdown() also waits until every task of the node has ended, after which, and only then, the
// node may be destroyed: its tasks point at it until they have unwound.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
// clang-format on
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "corvane/relay/frame.h"
#include "corvane/relay/frame_reader.h"
#include "corvane/relay/relay_stream.h"
#include "corvane/identity/key.h"
#include "corvane/node/bind.h"
#include "corvane/node/path_table.h"
#include "corvane/node/udp_batch.h"
#include "base/async_lock.h"
#include "base/task_group.h"

namespace netstack {
class stack;
class tnet;
}  // namespace netstack
namespace wg {
class device;
}  // namespace wg

namespace corvane {

class stackInterface;

// Seams for tests and benchmarks; the program leaves every one at its default.
struct nodeOptions {
    // The clock of every path rule and of the relay dial's limit (default: the system clock).
    base::clock* clock = nullptr;
    // Ends the process after a reader failed (default: base::fatal). A test's handler may return;
    // the reader then stops.
    std::function<void(std::string_view line)> fatal;
    // The node's own log lines and the engine's (default: base::logLine).
    std::function<void(std::string_view line)> log;
    // The usable interface addresses paired with a port (default: localAddrs).
    std::function<std::vector<udpEndpoint>(std::uint16_t port)> localAddrs;
};

class node;

// Builds a node: the relay connection (a TCP dial with a 10-second limit and the 32-byte hello, or
// the secure login when CORVANE_SECURE_RELAY is exactly "1"), the relay's UDP endpoint, the UDP
// socket on every local address at `udpPort` (0: any free port), the transport, the stack (the
// tunnel address, MTU 1280) and the engine with the private key, brought up with no peers. A
// missing private key is drawn at random. Relay failures read "relay: <cause>"; the others come
// back unchanged. None of the node's tasks runs until start().
asio::awaitable<base::result<std::unique_ptr<node>>> newNode(std::string relayAddr, std::optional<key> priv,
                                                             std::uint16_t udpPort, bool verbose,
                                                             nodeOptions options = {});

class node {
public:
    using meowQueue = asio::experimental::channel<void(asio::error_code, key)>;
    using meowHandler = std::function<asio::awaitable<void>(const key& src, std::span<const std::uint8_t> payload)>;
    using pathHandler = std::function<void(std::string_view path)>;

    ~node();
    node(const node&) = delete;
    node& operator=(const node&) = delete;

    // Set before start() and never changed afterwards.
    std::string endpoint;  // the advertised endpoint (serve's -endpoint), host:port or empty
    meowHandler onMeow;    // join requests; awaited on the relay reader, so it delays later frames
    pathHandler onPath;    // "relay" or "direct" after every datagram that leaves, and on path changes;
                           // it must not call into the node
    // Join acknowledgements: the relay reader offers each frameMeowed's key without waiting and
    // drops it while one is already queued.
    meowQueue meowed;

    [[nodiscard]] const key& pub() const { return pub_; }
    [[nodiscard]] const ipv6Address& ip() const { return ip_; }
    [[nodiscard]] bool verbose() const { return verbose_; }
    [[nodiscard]] netstack::tnet& tnet();
    [[nodiscard]] wg::device& dev() { return *dev_; }
    [[nodiscard]] relayBind& transport() { return *bind_; }
    // The local port of the UDP socket.
    [[nodiscard]] std::uint16_t udpPort() const;
    [[nodiscard]] const udpEndpoint& relayUDP() const { return relayUDP_; }

    // Makes the peer known to the path logic (once; a known peer keeps its pair key) and hands the
    // engine its configuration; the engine's error comes back unchanged.
    base::status addPeer(const key& peerPub, const key& psk);
    // Forgets the peer: its path state, its punch round and its engine peer (with the engine's error).
    base::status removePeer(const key& peerPub);
    // For a server: from now on a peer from which nothing arrived for `silence` is removed by the
    // maintenance loop, and adding a peer beyond `cap` removes the longest-silent one first.
    void forgetSilentPeers(base::duration silence, std::size_t cap);
    [[nodiscard]] base::clock& clock() { return clock_; }

    // Writes one relay frame. Frames are written whole, one after another in the order their
    // writers asked; a slow relay makes writers wait their turn, up to a bounded queue behind the
    // current write (frames beyond it are dropped and count as sent, as datagrams). A write that
    // moves nothing for relayWriteStall ends the relay connection and fails with "i/o timeout".
    asio::awaitable<base::status> send(std::uint8_t typ, const key& dst, std::span<const std::uint8_t> p);
    // The transport's send function: one WireGuard datagram to the peer, by its direct path when
    // one is set (a UDP send error is returned, never retried by the relay), else by the relay.
    asio::awaitable<base::status> sendWG(const key& dst, std::span<const std::uint8_t> p);
    // The same for a batch of datagrams to one peer, as the engine hands them over: one path
    // decision, then one gathered relay write or as few UDP system calls as the platform allows.
    // The first failure ends the batch with its error; what follows it is not sent.
    asio::awaitable<base::status> sendWG(const key& dst, std::span<const std::span<const std::uint8_t>> datagrams);
    // Sends this node's candidate endpoints to the peer through the relay; failures are ignored.
    asio::awaitable<void> sendCallMe(key peer);
    // A call-me-maybe that names a public endpoint just learned, as soon as the one-second rule allows,
    // unless the peer has a direct path by then.
    asio::awaitable<void> sendCallMeWithNewEndpoint(key peer);

    // Starts the relay reader, the UDP reader and the maintenance loop, in this order.
    void start();
    // Closes the engine, the UDP socket and the relay connection, in this order, and cancels every
    // task of the node; they end without a fatal line. Idempotent.
    void close();
    // close(), then waits until every task of the node and of its engine has ended.
    asio::awaitable<void> shutdown();
    [[nodiscard]] bool closed() const { return closed_; }
    // Tasks of the node still running (readers, maintenance, punch and pong tasks).
    [[nodiscard]] int tasks() const { return static_cast<int>(tasks_.size()); }
    // Punch rounds running (at most one per peer) and discovery requests awaiting their reply.
    [[nodiscard]] std::size_t punchRounds() const { return punchRounds_.size(); }
    [[nodiscard]] std::size_t stunOutstanding() const { return stunRequests_.size(); }

    // The path state, for tests and diagnostics.
    [[nodiscard]] const pathTable& table() const { return table_; }

    // The handlers of what the readers take in; public so tests and fuzzers can feed them.
    asio::awaitable<void> handleCallMe(key src, std::span<const std::uint8_t> payload);
    void handleDisco(std::string_view magic, std::span<const std::uint8_t> p, const udpEndpoint& from);
    void handleStun(std::span<const std::uint8_t> p, const udpEndpoint& from);
    // One UDP datagram through the reader's rules (discovery reply, ping, pong, peer datagram).
    void dispatchDatagram(std::span<const std::uint8_t> p, const udpEndpoint& from);
    // One relay frame through the reader's rules; awaited before the next frame is read.
    asio::awaitable<void> dispatchFrame(std::uint8_t typ, const key& src, std::span<const std::uint8_t> payload);

    // Probes and discovery, sent from the UDP socket; send errors are ignored.
    asio::awaitable<void> sendPing(key peer, udpEndpoint addr);
    asio::awaitable<void> sendStun();

private:
    friend asio::awaitable<base::result<std::unique_ptr<node>>> newNode(std::string relayAddr,
                                                                         std::optional<key> priv,
                                                                         std::uint16_t udpPort, bool verbose,
                                                                         nodeOptions options);
    node(asio::any_io_executor executor, bool verbose, nodeOptions options);

    asio::awaitable<void> readLoop();
    template <class Reader>
    asio::awaitable<void> readFrames(Reader& reader);
    asio::awaitable<void> udpLoop();
    asio::awaitable<void> maintain();
    void startPunchRound(const key& peer, std::vector<udpEndpoint> targets);
    asio::awaitable<void> punch(key peer, std::vector<udpEndpoint> targets, std::shared_ptr<asio::steady_timer> round);
    asio::awaitable<void> pongTask(key psk, udpEndpoint to, txid id, key sender, bool hadDirect);
    asio::awaitable<void> sendDisco(discoKind kind, const key& psk, const udpEndpoint& addr, const txid& id);
    // One datagram from the UDP socket; waits for room rather than dropping it.
    asio::awaitable<base::status> udpSend(std::span<const std::uint8_t> p, const udpEndpoint& to);
    // Takes the writer's turn (or drops the frames when the queue is full) and writes them.
    asio::awaitable<base::status> writeFrames(std::uint8_t typ, const key& dst,
                                              std::span<const std::span<const std::uint8_t>> payloads);
    void relayWriteStalled();
    asio::awaitable<base::status> writeFramesLocked(std::uint8_t typ, const key& dst,
                                                    std::span<const std::span<const std::uint8_t>> payloads);
    // Datagrams in order from the UDP socket, batched where the platform allows; the first failure
    // ends the call.
    asio::awaitable<base::status> udpSend(std::span<const std::span<const std::uint8_t>> datagrams,
                                          const udpEndpoint& to);
    asio::awaitable<std::vector<udpEndpoint>> candidates(const std::optional<udpEndpoint>& stun);
    void pathLost(const key& peer);
    void logLine(std::string_view line) const;

    // Runs a task of the node in its group: counted until it ends, cancelled by close().
    void spawn(asio::awaitable<void> task) { tasks_.spawn(std::move(task)); }

    asio::any_io_executor executor_;
    bool verbose_;
    nodeOptions options_;
    base::clock& clock_;

    key priv_;
    key pub_;
    ipv6Address ip_{};

    relayStream relay_;
    base::asyncLock wmu_;               // one frame writer at a time
    std::size_t relayQueuedFrames_ = 0;  // frames (and their bytes) of writers waiting for wmu_
    std::size_t relayQueuedBytes_ = 0;
    bool relayStalled_ = false;          // a write stalled and the relay connection was ended
    // Reused by the holder of wmu_ for a batch of frames.
    std::vector<std::array<std::uint8_t, frameHeaderSize>> frameHeaders_;
    std::vector<asio::const_buffer> writeParts_;
    frameBufferPool readPool_;
    asio::ip::udp::socket udp_;
    udpBatchSender udpOut_;
    bool udpIsV6_ = true;  // a dual-stack socket, which needs IPv4 destinations in mapped form
    udpEndpoint relayUDP_;

    pathTable table_;
    std::optional<std::pair<base::duration, std::size_t>> peerExpiry_;  // silence and cap, on servers
    // The running punch round of each peer; cancelling its timer ends it.
    std::map<key, std::shared_ptr<asio::steady_timer>> punchRounds_;
    // The random bytes of the discovery requests whose replies are still taken, oldest first.
    std::deque<std::array<std::uint8_t, 8>> stunRequests_;

    std::unique_ptr<relayBind> bind_;
    std::unique_ptr<netstack::stack> stack_;
    std::unique_ptr<stackInterface> tun_;
    std::unique_ptr<wg::device> dev_;

    base::taskGroup tasks_;  // closed by close(): cancels what every task waits on
    bool closed_ = false;
    bool started_ = false;
};


}  // namespace corvane
