// The stack's core: demultiplexing, listeners, stateless answers, timers and batched output.
#include "netstack/core.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/crypto.h"
#include "netstack/checksum.h"
#include "netstack/seq.h"
#include "netstack/wire.h"

namespace netstack {

namespace {

// Turns inbound packets into connection state changes and collects the resulting outbound packets
// for one hand-over per batch. input() checks a packet, finds its connection or listener and marks
// the entry dirty, while RSTs and echo replies go straight into batch_. flush() then runs due
// timers, lets dirty connections emit through packetSink, updates queues, wake-ups and TIME-WAIT
// records in afterOutput(), and passes batch_ to the output. The connection table owns the
// entries; the timer heap and the TIME-WAIT list hold weak references, so their records can
// outlive a connection and are checked before use. The owner calls flush() after onWork and again
// at the time flush() returns.
constexpr std::uint16_t ephemeralFirst = 49152;
// The range ends at 49152 + 16384 - 1 = 65535, so a port computed from it fits 16 bits.
constexpr std::uint16_t ephemeralCount = 16384;
constexpr double echoPerSecond = 1000;
constexpr double echoBurst = 100;
// Applies to RSTs and echo replies while the output is blocked; connection output is not limited
// by it.
constexpr std::size_t maxStatelessWaiting = 256;

// Takes the running hash in and returns it, so calls can be chained over separate pieces of a key.
std::size_t hashBytes(const std::uint8_t* p, std::size_t n, std::size_t h) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

}  // namespace

// Only the last 8 bytes of the remote address and the last 4 of the local one are hashed. Tuples
// that differ elsewhere merely collide, because tupleKey's equality compares every field.
std::size_t core::tupleHash::operator()(const tupleKey& k) const {
    std::size_t h = 1469598103934665603ull;
    h = hashBytes(k.remoteAddress.data() + 8, 8, h);
    h = hashBytes(k.localAddress.data() + 12, 4, h);
    // The shift keeps the two ports in separate bits: local 443 and remote 50000 give 443 * 65536
    // + 50000 = 29082448.
    return (h ^ (std::size_t{k.localPort} << 16 | k.remotePort)) * 1099511628211ull;
}

std::size_t core::listenHash::operator()(const listenKey& k) const {
    return hashBytes(k.address.data(), 16, 1469598103934665603ull) ^ k.port;
}

// Builds each segment as one IPv6 packet straight into the flush's batch.
class core::packetSink final : public segmentSink {
public:
    // Holds plain references, so a sink must not outlive the core or the connection; flush() makes
    // one for each output() call.
    packetSink(core& owner, const connection& conn) : owner_(owner), conn_(conn) {}
    void send(const tcpSegment& segment, std::span<const std::uint8_t> first,
              std::span<const std::uint8_t> second) override {
        // The header's size is known only after emitHeader(), so space is reserved for the longest
        // one and commit() later gets the real length.
        std::uint8_t* buffer =
            owner_.batch_.reserve(ipv6Header::length + tcpHeader::maxLength + first.size() + second.size());
        std::uint8_t* tcp = buffer + ipv6Header::length;
        std::size_t headerLength = segment.emitHeader(tcp);
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!first.empty()) std::memcpy(tcp + headerLength, first.data(), first.size());
        if (!second.empty()) std::memcpy(tcp + headerLength + first.size(), second.data(), second.size());
        std::size_t tcpLength = headerLength + first.size() + second.size();
        const auto& source = conn_.local().first;
        const auto& destination = conn_.remote().first;
        emitIpv6Header(buffer, source, destination, protocol::tcp, static_cast<std::uint16_t>(tcpLength));
        auto sum = pseudoHeaderSum(source, destination, protocol::tcp, static_cast<std::uint32_t>(tcpLength));
        // The sum runs over the TCP header with its checksum field, so that field must still be
        // zero here. It also has to follow both payload copies.
        sum = checksumAdd(sum, std::span<const std::uint8_t>(tcp, tcpLength));
        storeChecksum(tcp + tcpHeader::checksum, checksumFinish(sum));
        owner_.batch_.commit(ipv6Header::length + tcpLength);
    }

private:
    core& owner_;
    const connection& conn_;
};

core::core(coreOptions options) : options_(std::move(options)) {
    // Overwrites any MSS the caller set. With a 40-byte IPv6 and a 20-byte TCP header, the default
    // MTU of 1280 gives 1220.
    options_.tcp.mss = static_cast<std::uint32_t>(options_.mtu - ipv6Header::length - tcpHeader::length);
    options_.tcp.congestion = options_.congestion;
    // The memoryBudget option counts only when no budget was passed in; a shared one keeps its own
    // limit.
    if (!options_.tcp.budget) {
        options_.tcp.budget = std::make_shared<bufferBudget>();
        options_.tcp.budget->limit = options_.memoryBudget;
    }
    // With a fixed seed the secret is drawn from the same generator that later picks ports, so
    // adding or removing a draw here changes every later choice of a seeded run.
    if (options_.seed) {
        random_.seed(*options_.seed);
        for (auto& b : secret_) b = static_cast<std::uint8_t>(random_());
    } else {
        base::randomBytes(secret_);
        std::array<std::uint8_t, 8> seed{};
        base::randomBytes(seed);
        random_.seed(base::loadLe64(seed.data()));
    }
}

core::~core() {
    // Fail whatever the application still waits on, so no operation hangs on a stack that is gone.
    for (auto& [key, entry] : connections_) {
        auto& conn = entry->conn;
        conn->abort();
        // The handler is moved out before the call, so it runs at most once. The assignment after
        // it clears the moved-from function, whose state is unspecified, and anything installed
        // during the call.
        if (auto notify = std::move(conn->notify)) notify();
        conn->notify = nullptr;
    }
    for (auto& [key, listener] : listeners_) {
        listener->closed = true;
        if (auto notify = std::move(listener->notify)) notify();
        listener->notify = nullptr;
    }
}

bool core::isLocal(const ipv6Address& address) const {
    return std::find(options_.addresses.begin(), options_.addresses.end(), address) != options_.addresses.end();
}

// Calls onWork at most once between flushes; flush() clears the flag when it starts. During a
// flush no signal is needed, because its return value reports work that is still queued.
void core::signalWork() {
    if (!inFlush_ && !workSignalled_ && onWork) {
        workSignalled_ = true;
        onWork();
    }
}

// Hands the flush's packets over in one call. A full receiver stops further output until resumeOutput().
void core::handOver() {
    if (batch_.empty()) return;
    stats_.packetsOut += batch_.size();
    // Without an output function the packets are counted and dropped, and the core does not block.
    bool more = true;
    if (output_) {
        inOutput_ = true;
        resumedInOutput_ = false;
        more = output_(batch_.packets());
        inOutput_ = false;
    }
    // The receiver took these packets even if it returned false, so they must not be offered
    // again.
    batch_.clear();
    // The receiver may call resumeOutput() inside the callback and still return false. blocked_ is
    // not set yet at that moment, so without the flag the resume would be lost and the core would
    // stay blocked.
    if (!more && !resumedInOutput_) blocked_ = true;
}

void core::resumeOutput() {
    if (inOutput_) resumedInOutput_ = true;
    if (!blocked_) return;
    blocked_ = false;
    signalWork();
}

std::uint32_t core::makeIss(const tupleKey& key, timePoint now) const {
    // A clock ticking every 4 microseconds plus a keyed hash of the 4-tuple: predictable to nobody, and
    // increasing for reuses of the same 4-tuple.
    std::array<std::uint8_t, 36> tuple{};
    std::memcpy(tuple.data(), key.localAddress.data(), 16);
    std::memcpy(tuple.data() + 16, key.remoteAddress.data(), 16);
    base::storeBe16(tuple.data() + 32, key.localPort);
    base::storeBe16(tuple.data() + 34, key.remotePort);
    auto ticks = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() / 4;
    // Both terms are cut to 32 bits and the sum wraps, as sequence numbers do. One second adds
    // 250,000 for the same tuple, and the clock part comes round after about 4.8 hours.
    return static_cast<std::uint32_t>(sipHash24(secret_, tuple)) + static_cast<std::uint32_t>(ticks);
}

std::uint32_t core::timestampOffset(const tupleKey& key) const {
    // One offset per pair of addresses (not per connection): the timestamps of successive connections on a
    // 4-tuple then rise with the clock, so a new SYN passes the old connection's TIME-WAIT.
    std::array<std::uint8_t, 33> pair{};
    pair[0] = 't';  // keeps these hashes apart from the ISN's
    std::memcpy(pair.data() + 1, key.localAddress.data(), 16);
    std::memcpy(pair.data() + 17, key.remoteAddress.data(), 16);
    return static_cast<std::uint32_t>(sipHash24(secret_, pair));
}

std::shared_ptr<connection> core::makeConnection(const tupleKey& key, timePoint now,
                                                 const tcpConnOptions& options) {
    return std::shared_ptr<connection>(new connection(options_.tcp.with(options),
                                                      endpoint{key.localAddress, key.localPort},
                                                      endpoint{key.remoteAddress, key.remotePort}, makeIss(key, now),
                                                      timestampOffset(key), now));
}

// Returns null when the table has no such connection, which includes one that was already
// forgotten.
std::shared_ptr<connection> core::find(const endpoint& local, const endpoint& remote) const {
    auto it = connections_.find(tupleKey{local.first, remote.first, local.second, remote.second});
    return it == connections_.end() ? nullptr : it->second->conn;
}

// Must build the tuple just as connect() and inputTcp() do, or entryOf() and forget() would miss
// the entry.
core::tupleKey core::keyOf(const connection& conn) {
    return tupleKey{conn.local().first, conn.remote().first, conn.local().second, conn.remote().second};
}

core::entryPtr core::entryOf(const std::shared_ptr<connection>& conn) const {
    // The pointer is compared as well, since the same 4-tuple may by now belong to a newer
    // connection.
    if (auto it = connections_.find(keyOf(*conn)); it != connections_.end() && it->second->conn == conn) {
        return it->second;
    }
    // Forgotten already (closed, or its TIME-WAIT cut short): it still gets its output, but no timers, and it
    // was counted against the TIME-WAIT cap while it was in the table.
    auto detached = std::make_shared<connectionEntry>();
    detached->conn = conn;
    detached->timeWaitListed = true;
    return detached;
}

// A listener on the exact address wins over one on the default-constructed address, which serves
// all local addresses.
std::shared_ptr<listenSocket> core::findListener(const ipv6Address& address, std::uint16_t port) const {
    auto it = listeners_.find(listenKey{address, port});
    if (it != listeners_.end()) return it->second;
    it = listeners_.find(listenKey{ipv6Address{}, port});
    return it == listeners_.end() ? nullptr : it->second;
}

void core::input(std::span<const std::uint8_t> packet, timePoint now) {
    // Counted before any check, so rejected packets are included.
    ++stats_.packetsIn;
    auto ip = ipv6Packet::parse(packet);
    if (!ip) {
        ++stats_.malformed;
        return;
    }
    if (!isLocal(ip->destination)) {
        ++stats_.notForUs;
        return;
    }
    switch (ip->protocol) {
        case protocol::tcp: inputTcp(*ip, now); return;
        case protocol::icmpv6: inputIcmp(*ip, now); return;
        default: ++stats_.malformed; return;  // IPv4-only and other protocols have no place on this link
    }
}

// Looks for a connection first and a listener second. Segments for a known connection only change
// its state here; their output waits for flush().
void core::inputTcp(const ipv6Packet& packet, timePoint now) {
    if (!verifyTcpChecksum(packet)) {
        ++stats_.badChecksum;
        return;
    }
    auto segment = tcpSegment::parse(packet.payload);
    if (!segment) {
        ++stats_.malformed;
        return;
    }
    const tcpSegment& seg = *segment;
    // The key is seen from our side: the packet's destination is the local end and its source the
    // remote end.
    tupleKey key{packet.destination, packet.source, seg.destinationPort, seg.sourcePort};
    if (auto it = connections_.find(key); it != connections_.end()) {
        auto entry = it->second;
        // Only a bare SYN can replace an existing connection; everything else goes to the
        // connection that owns the tuple.
        bool freshSyn = seg.has(tcpFlag::syn) && !seg.has(tcpFlag::ack) && !seg.has(tcpFlag::rst);
        if (!(freshSyn && entry->conn->acceptsNewSyn(seg))) {
            entry->conn->onSegment(seg, now);
            markDirty(entry);
            return;
        }
        // A new incarnation of a 4-tuple in TIME-WAIT: it starts beyond the old one, so let it in.
        connections_.erase(it);
        // This reference has to go first, because dropStaleWakes() recognises a dead connection by
        // its expired weak pointer.
        entry.reset();
        dropStaleWakes();
    }
    auto listener = findListener(packet.destination, seg.destinationPort);
    if (!listener || listener->closed) {
        // A RST is never answered with a RST, or two stacks could keep resetting each other.
        if (!seg.has(tcpFlag::rst)) replyRst(packet, seg);
        return;
    }
    if (seg.has(tcpFlag::rst)) return;
    // No connection matched, so this acknowledges something the listener never sent.
    if (seg.has(tcpFlag::ack)) {
        replyRst(packet, seg);
        return;
    }
    if (!seg.has(tcpFlag::syn)) return;
    // Full queues (or memory) drop the SYN: the peer retries, and a later try finds room.
    if (listener->halfOpen >= options_.synQueueLimit || listener->acceptQueue.size() >= options_.acceptQueueLimit ||
        options_.tcp.budget->exceeded()) {
        ++stats_.synsDropped;
        return;
    }
    auto entry = std::make_shared<connectionEntry>();
    entry->conn = makeConnection(key, now, listener->connOptions);
    entry->conn->openPassive(seg, now);
    // The listener pointer marks the entry as half-open and goes with the increment below;
    // admitToAcceptQueue() clears the one and decrements the other together.
    entry->listener = listener;
    ++listener->halfOpen;
    connections_.emplace(key, entry);
    markDirty(entry);
}

void core::replyRst(const ipv6Packet& packet, const tcpSegment& seg) {
    tcpSegment rst;
    rst.sourcePort = seg.destinationPort;
    rst.destinationPort = seg.sourcePort;
    // With an ACK, the RST takes the sequence number the peer says it expects. Without one there
    // is no such number, so the RST starts at 0 and acknowledges the segment instead, which lets
    // the peer match it.
    if (seg.has(tcpFlag::ack)) {
        rst.seq = seg.ack;
        rst.flags = tcpFlag::rst;
    } else {
        rst.seq = 0;
        rst.ack = seg.seq + seg.length();
        rst.flags = tcpFlag::rst | tcpFlag::ack;
    }
    // While the output is full, answers that nobody waits for are kept only up to a bound.
    if (blocked_ && batch_.size() >= maxStatelessWaiting) return;
    std::uint8_t* buffer = batch_.reserve(ipv6Header::length + tcpHeader::maxLength);
    std::uint8_t* tcp = buffer + ipv6Header::length;
    std::size_t length = rst.emitHeader(tcp);
    emitIpv6Header(buffer, packet.destination, packet.source, protocol::tcp, static_cast<std::uint16_t>(length));
    auto sum = pseudoHeaderSum(packet.destination, packet.source, protocol::tcp, static_cast<std::uint32_t>(length));
    storeChecksum(tcp + tcpHeader::checksum, checksumFinish(checksumAdd(sum, std::span(tcp, length))));
    ++stats_.resetsSent;
    batch_.commit(ipv6Header::length + length);
    signalWork();
}

void core::inputIcmp(const ipv6Packet& packet, timePoint now) {
    auto echo = icmpv6Echo::parse(packet);
    if (!echo) {
        ++stats_.malformed;  // errors and other messages: nothing on this link needs them
        return;
    }
    if (echo->type != icmpv6Type::echoRequest) return;
    double elapsed = std::chrono::duration<double>(now - echoRefill_).count();
    // Moved on even when no token is left, so each stretch of time is credited once.
    echoRefill_ = now;
    // Token bucket: 5 ms add 5 tokens, and a long pause fills it to 100 at most. A clock that
    // steps back adds nothing.
    echoTokens_ = std::min(echoBurst, echoTokens_ + std::max(elapsed, 0.0) * echoPerSecond);
    if (echoTokens_ < 1) return;
    echoTokens_ -= 1;
    if (blocked_ && batch_.size() >= maxStatelessWaiting) return;
    // Copying the request keeps the fields by which the peer matches the reply; only the type
    // changes.
    icmpv6Echo reply = *echo;
    reply.type = icmpv6Type::echoReply;
    std::size_t length = icmpv6Echo::headerLength + reply.data.size();
    std::uint8_t* buffer = batch_.reserve(ipv6Header::length + length);
    // The request's data lives in the caller's buffer; emit() copies it behind the header.
    reply.emit(buffer + ipv6Header::length, packet.destination, packet.source);
    emitIpv6Header(buffer, packet.destination, packet.source, protocol::icmpv6, static_cast<std::uint16_t>(length));
    ++stats_.echoReplies;
    batch_.commit(ipv6Header::length + length);
    signalWork();
}

void core::markDirty(const entryPtr& entry) {
    // The flag keeps an entry in dirty_ once, however many segments or writes arrive before the
    // flush.
    if (!entry->dirty) {
        entry->dirty = true;
        dirty_.push_back(entry);
    }
    signalWork();
}

void core::touch(const std::shared_ptr<connection>& conn) { markDirty(entryOf(conn)); }

void core::pathChanged(timePoint now) {
    // Only connections whose retryNow() returns true are queued; the rest are left alone.
    for (auto& [key, entry] : connections_)
        if (entry->conn->retryNow(now)) markDirty(entry);
}

// Timers run first so that what they cause leaves in the same flush.
std::optional<timePoint> core::flush(timePoint now) {
    inFlush_ = true;
    workSignalled_ = false;
    while (!timers_.empty() && timers_.top().at <= now) {
        auto at = timers_.top().at;
        auto entry = timers_.top().entry.lock();
        timers_.pop();
        // The heap cannot remove or change an inner element, so a rescheduled connection leaves
        // its old record behind. Only the record whose time equals scheduledWake counts.
        if (!entry || entry->scheduledWake != at) continue;  // gone, or superseded by an earlier entry
        // Cleared before onTimer(), so that scheduleWake() pushes a new record even when the next
        // deadline is later than this one.
        entry->scheduledWake.reset();
        entry->conn->onTimer(now);
        if (!entry->dirty) {
            entry->dirty = true;
            dirty_.push_back(entry);
        }
    }
    // Output may not add connections, but notify handlers may touch others: loop until quiet. With the
    // output full, connections still learn what happened (accepts, endings, wake-ups) but emit nothing and
    // stay queued for the flush after resumeOutput().
    if (!blocked_) {
        // Indexing and the copied pointer are needed because handlers can append to dirty_ and
        // move its storage.
        for (std::size_t i = 0; i < dirty_.size(); ++i) {
            auto entry = dirty_[i];
            // Cleared before output, so a change made during output or by a handler queues the
            // entry again and this loop reaches it.
            entry->dirty = false;
            packetSink sink(*this, *entry->conn);
            entry->conn->output(now, sink);
            afterOutput(entry);
        }
        dirty_.clear();
    } else {
        for (std::size_t i = 0; i < dirty_.size(); ++i) afterOutput(dirty_[i]);
        // A finished connection has nothing left to emit. The others keep their dirty flag, which
        // matches their place in the list.
        std::erase_if(dirty_, [](const entryPtr& entry) {
            bool finished = entry->conn->finished();
            if (finished) entry->dirty = false;
            return finished;
        });
    }
    handOver();
    inFlush_ = false;
    // Stale records may have reached the top during this flush, and nextWakeup() reads the top
    // unchecked.
    dropStaleWakes();
    return nextWakeup();
}

// Runs after each output pass, and also while the output is full. The application's handler comes
// last, so it sees the queues and the table already updated.
void core::afterOutput(const entryPtr& entry) {
    connection& conn = *entry->conn;
    conn.chargeBudget();
    if (entry->listener) admitToAcceptQueue(entry);
    scheduleWake(entry);
    if (conn.state() == tcpState::timeWait && !entry->timeWaitListed) listTimeWait(entry);
    // This may drop the table's reference, so the caller's entry must keep the connection alive
    // for the notify below.
    if (conn.finished()) forget(*entry);
    if (conn.notify) conn.notify();
}

// A half-open connection leaves its listener's SYN queue once established (into the accept queue) or closed.
void core::admitToAcceptQueue(const entryPtr& entry) {
    // A copy, because entry->listener is cleared before the listener is last used.
    auto listener = entry->listener;
    if (entry->conn->isEstablishedOrLater()) {
        --listener->halfOpen;
        entry->listener.reset();
        // The listener closed while this handshake was under way, so nobody can accept the
        // connection any more.
        if (listener->closed) {
            entry->conn->abort();
            markDirty(entry);  // the RST goes out with the next output
        } else {
            listener->acceptQueue.push_back(entry->conn);
            if (listener->notify) listener->notify();
        }
    } else if (entry->conn->state() == tcpState::closed) {
        --listener->halfOpen;
        entry->listener.reset();
    }
}

void core::scheduleWake(const entryPtr& entry) {
    // With the output full, deadlines that only say "emit now" wait for resumeOutput(); the others run.
    auto next = entry->conn->nextWakeup(!blocked_);
    if (!next) {
        entry->scheduledWake.reset();  // any queued entry is now stale
    } else if (!entry->scheduledWake || *next < *entry->scheduledWake) {
        entry->scheduledWake = next;
        timers_.push(wake{*next, entry});
    }
}

void core::listTimeWait(const entryPtr& entry) {
    entry->timeWaitListed = true;
    timeWaitOrder_.push_back(entry);
    // The list also counts records whose connection is already gone, so the cap applies to list
    // length. At the default limit, the 16385th record pushes out the oldest.
    while (timeWaitOrder_.size() > options_.timeWaitLimit) {
        auto oldest = timeWaitOrder_.front().lock();
        timeWaitOrder_.pop_front();
        // The locked pointer keeps the entry alive while forget() erases it from the table.
        if (oldest && oldest->conn->state() == tcpState::timeWait) forget(*oldest);
    }
}

// The caller must hold its own reference, since erasing can release the table's last one.
void core::forget(const connectionEntry& entry) {
    // Comparing addresses protects a newer connection that has taken over the same 4-tuple.
    if (auto it = connections_.find(keyOf(*entry.conn)); it != connections_.end() && it->second.get() == &entry) {
        connections_.erase(it);
    }
    // Expired entries at the front of the TIME-WAIT list go with it.
    while (!timeWaitOrder_.empty() && timeWaitOrder_.front().expired()) timeWaitOrder_.pop_front();
}

// Cleans only the top of the heap; stale records further down stay until they surface.
void core::dropStaleWakes() {
    auto stale = [](const wake& w) {
        auto entry = w.entry.lock();
        return !entry || entry->scheduledWake != w.at;
    };
    while (!timers_.empty() && stale(timers_.top())) timers_.pop();
}

std::optional<timePoint> core::nextWakeup() const {
    // The earliest possible time means "flush at once". While the output is full, queued output is
    // no reason to wake, so only timers count.
    if (!blocked_ && (!dirty_.empty() || !batch_.empty())) return timePoint::min();
    if (timers_.empty()) return std::nullopt;
    return timers_.top().at;
}

base::result<std::shared_ptr<listenSocket>> core::listen(const ipv6Address& address, std::uint16_t port,
                                                        const tcpConnOptions& options) {
    // The default-constructed address skips the local check because it stands for all local
    // addresses.
    if (address != ipv6Address{} && !isLocal(address)) return base::fail("address not local");
    // Only the same address and port clash. A specific address and the catch-all one can share a
    // port, and findListener() prefers the specific one.
    if (listeners_.contains(listenKey{address, port})) return base::fail("address in use");
    auto listener = std::make_shared<listenSocket>();
    listener->local = endpoint{address, port};
    listener->connOptions = options;
    listeners_.emplace(listenKey{address, port}, listener);
    return listener;
}

// The caller must hold a reference to the listener, because erasing it from the table may release
// the last other one. Half-open connections are left running and aborted when they become
// established.
void core::closeListener(listenSocket& listener) {
    // A second close must not go on, as the address and port may already belong to a new listener.
    if (listener.closed) return;
    listener.closed = true;
    listeners_.erase(listenKey{listener.local.first, listener.local.second});
    for (auto& conn : listener.acceptQueue) {
        conn->abort();
        markDirty(entryOf(conn));
    }
    listener.acceptQueue.clear();
}

base::result<std::shared_ptr<connection>> core::connect(const ipv6Address& address, std::uint16_t port,
                                                        timePoint now, std::optional<timePoint> deadline,
                                                        const tcpConnOptions& options, std::uint16_t localPort) {
    if (options_.addresses.empty()) return base::fail("no local address");
    tupleKey key{options_.addresses.front(), address, localPort, port};
    // Captures key by reference, so it uses the local port chosen by the loop below.
    auto open = [&] {
        auto entry = std::make_shared<connectionEntry>();
        entry->conn = makeConnection(key, now, options);
        entry->conn->openActive(now, deadline);
        connections_.emplace(key, entry);
        markDirty(entry);
        return entry->conn;
    };
    if (localPort != 0) {
        if (connections_.contains(key)) return base::fail("address in use");
        return open();
    }
    // Probing starts at a random port and wraps, trying each port once. From start 16380, step 10
    // gives 16390 % 16384 = 6, which is port 49158.
    auto start = static_cast<std::uint16_t>(random_() % ephemeralCount);
    for (std::uint32_t i = 0; i < ephemeralCount; ++i) {
        key.localPort = static_cast<std::uint16_t>(ephemeralFirst + (start + i) % ephemeralCount);
        // A port is taken only for this remote address and port, so connections to different peers
        // can share it. TIME-WAIT entries still in the table count as taken.
        if (!connections_.contains(key)) return open();
    }
    return base::fail("no free port");
}

// Walks the whole table on each call. Connections already forgotten are not counted, even if the
// application still holds them.
std::size_t core::memoryUsed() const {
    std::size_t total = 0;
    for (const auto& [key, entry] : connections_) total += entry->conn->memoryUsed();
    return total;
}

}  // namespace netstack
