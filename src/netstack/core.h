// The stack's sans-I/O core: demultiplexes inbound packets to connections and listeners, answers what it
// cannot serve (RST for closed ports, ICMPv6 echo), runs connection timers, and emits packets after each
// batch. Time is always passed in; the Asio shell (stack.h) and the tests drive it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "netstack/packet_batch.h"
#include "netstack/siphash.h"
#include "netstack/tcp_connection.h"
#include "netstack/types.h"

namespace netstack {

struct coreOptions {
    std::vector<ipv6Address> addresses;
    std::size_t mtu = 1280;
    congestionControl congestion = congestionControl::bbr;
    // Fixes the secret and the random choices (ports, timestamp offsets) so tests repeat exactly.
    std::optional<std::uint64_t> seed;
    // Per-connection settings; the MSS is derived from the MTU. A budget given here is shared as it is.
    connectionConfig tcp;
    std::size_t synQueueLimit = 256;
    std::size_t acceptQueueLimit = 128;
    // TIME-WAIT records kept at most; beyond it the oldest is dropped early.
    std::size_t timeWaitLimit = 16384;
    // Buffer memory of all connections together; growth stops at three quarters of it.
    std::size_t memoryBudget = std::size_t{256} << 20;
};

struct coreStats {
    std::uint64_t packetsIn = 0;
    std::uint64_t packetsOut = 0;
    std::uint64_t malformed = 0;       // failed IPv6/TCP/ICMPv6 parsing or unsupported headers
    std::uint64_t badChecksum = 0;
    std::uint64_t notForUs = 0;
    std::uint64_t resetsSent = 0;      // answers to segments nobody owns
    std::uint64_t synsDropped = 0;     // listen queues full
    std::uint64_t echoReplies = 0;
};

// A listening port: half-open connections count against its SYN queue, established ones wait in the
// accept queue.
struct listenSocket {
    endpoint local;
    tcpConnOptions connOptions;  // given to every connection it accepts
    std::deque<std::shared_ptr<connection>> acceptQueue;
    std::size_t halfOpen = 0;
    bool closed = false;
    std::function<void()> notify;  // called after a batch that changed the accept queue
};

class core {
public:
    explicit core(coreOptions options);
    ~core();
    core(const core&) = delete;
    core& operator=(const core&) = delete;

    // Takes one flush's outbound IP packets, each span valid only during the call. Returns false when the
    // receiver is full: nothing more is emitted (timers keep running, their output waits) until
    // resumeOutput(). The packets of the call that returned false were taken.
    using outputFn = std::function<bool(std::span<const std::span<const std::uint8_t>> packets)>;
    void setOutput(outputFn output) { output_ = std::move(output); }
    // The receiver has room again: the next flush emits what waits.
    void resumeOutput();
    [[nodiscard]] bool outputBlocked() const { return blocked_; }
    // Called whenever work becomes due outside flush() (a packet arrived, the application wrote): the owner
    // should call flush() soon, once per loop turn.
    std::function<void()> onWork;

    // One inbound packet. Its effects are applied now; segments and wake-ups wait for flush().
    void input(std::span<const std::uint8_t> packet, timePoint now);
    // Ends a batch: runs the timers due at `now`, hands what is due to the output in one call, wakes the
    // application. Returns the next time flush() has work.
    std::optional<timePoint> flush(timePoint now);
    [[nodiscard]] std::optional<timePoint> nextWakeup() const;

    // Fails with "address not local" or "address in use". Accepted connections get `options`.
    base::result<std::shared_ptr<listenSocket>> listen(const ipv6Address& address, std::uint16_t port,
                                                       const tcpConnOptions& options = {});
    // Stops accepting; connections not yet accepted are reset.
    void closeListener(listenSocket& listener);
    // Starts an active open from our first address and a random free port (or `localPort` when not 0).
    // Fails with "no free port", or "address in use" when the chosen port is taken on that 4-tuple.
    base::result<std::shared_ptr<connection>> connect(const ipv6Address& address, std::uint16_t port,
                                                      timePoint now, std::optional<timePoint> deadline,
                                                      const tcpConnOptions& options = {},
                                                      std::uint16_t localPort = 0);
    // The application changed a connection (read, write, shutdown, close): it gets output on the next flush.
    void touch(const std::shared_ptr<connection>& conn);
    // The path beneath every connection changed: timeouts that backed off fire on the next flush.
    void pathChanged(timePoint now);

    [[nodiscard]] const coreStats& stats() const { return stats_; }
    [[nodiscard]] std::size_t connectionCount() const { return connections_.size(); }
    [[nodiscard]] std::size_t memoryUsed() const;
    [[nodiscard]] const coreOptions& options() const { return options_; }
    [[nodiscard]] std::shared_ptr<connection> find(const endpoint& local, const endpoint& remote) const;

private:
    struct tupleKey {
        ipv6Address localAddress;
        ipv6Address remoteAddress;
        std::uint16_t localPort;
        std::uint16_t remotePort;
        bool operator==(const tupleKey&) const = default;
    };
    struct tupleHash {
        std::size_t operator()(const tupleKey& k) const;
    };
    struct listenKey {
        ipv6Address address;
        std::uint16_t port;
        bool operator==(const listenKey&) const = default;
    };
    struct listenHash {
        std::size_t operator()(const listenKey& k) const;
    };
    // What the core keeps per connection beside the connection itself. The table owns it (and so the
    // connection); a batch's output list holds it until the batch ends.
    struct connectionEntry {
        std::shared_ptr<connection> conn;
        std::shared_ptr<listenSocket> listener;  // the listener a half-open connection belongs to
        bool dirty = false;                      // queued for output after the current batch
        bool timeWaitListed = false;             // counted against the TIME-WAIT cap
        std::optional<timePoint> scheduledWake;  // the timer-heap entry that is still current
    };
    using entryPtr = std::shared_ptr<connectionEntry>;
    struct wake {
        timePoint at;
        std::weak_ptr<connectionEntry> entry;  // a connection that is gone is not kept alive by its timer
        bool operator>(const wake& other) const { return at > other.at; }
    };
    class packetSink;

    void inputTcp(const struct ipv6Packet& packet, timePoint now);
    void inputIcmp(const struct ipv6Packet& packet, timePoint now);
    void replyRst(const struct ipv6Packet& packet, const struct tcpSegment& segment);
    void markDirty(const entryPtr& entry);
    void afterOutput(const entryPtr& entry);
    void scheduleWake(const entryPtr& entry);
    void admitToAcceptQueue(const entryPtr& entry);
    void listTimeWait(const entryPtr& entry);
    void forget(const connectionEntry& entry);
    // Pops timer-heap entries that no longer count (their connection gone or rescheduled), so the top is live.
    void dropStaleWakes();
    // The table's entry for `conn`; one of its own for a connection the table has already forgotten.
    [[nodiscard]] entryPtr entryOf(const std::shared_ptr<connection>& conn) const;
    [[nodiscard]] static tupleKey keyOf(const connection& conn);
    [[nodiscard]] bool isLocal(const ipv6Address& address) const;
    [[nodiscard]] std::uint32_t makeIss(const tupleKey& key, timePoint now) const;
    [[nodiscard]] std::uint32_t timestampOffset(const tupleKey& key) const;
    [[nodiscard]] std::shared_ptr<connection> makeConnection(const tupleKey& key, timePoint now,
                                                             const tcpConnOptions& options);
    [[nodiscard]] std::shared_ptr<listenSocket> findListener(const ipv6Address& address, std::uint16_t port) const;
    void signalWork();
    void handOver();

    coreOptions options_;
    outputFn output_;
    coreStats stats_;
    sipKey secret_{};
    std::mt19937_64 random_;
    std::unordered_map<tupleKey, entryPtr, tupleHash> connections_;
    std::unordered_map<listenKey, std::shared_ptr<listenSocket>, listenHash> listeners_;
    std::vector<entryPtr> dirty_;
    std::deque<std::weak_ptr<connectionEntry>> timeWaitOrder_;
    std::priority_queue<wake, std::vector<wake>, std::greater<>> timers_;
    bool inFlush_ = false;
    bool workSignalled_ = false;
    packetBatch batch_;
    bool blocked_ = false;
    bool inOutput_ = false;
    bool resumedInOutput_ = false;
    double echoTokens_ = 100;
    timePoint echoRefill_{};
};

}  // namespace netstack
