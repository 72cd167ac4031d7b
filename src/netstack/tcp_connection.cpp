// The connection's life cycle and application side: opening, reading, writing, half-close, close, abort.
#include "netstack/tcp_connection.h"

#include <algorithm>

#include "netstack/seq.h"

namespace netstack {

const char* stateName(tcpState state) {
    switch (state) {
        case tcpState::closed: return "CLOSED";
        case tcpState::synSent: return "SYN-SENT";
        case tcpState::synReceived: return "SYN-RECEIVED";
        case tcpState::established: return "ESTABLISHED";
        case tcpState::finWait1: return "FIN-WAIT-1";
        case tcpState::finWait2: return "FIN-WAIT-2";
        case tcpState::closeWait: return "CLOSE-WAIT";
        case tcpState::closing: return "CLOSING";
        case tcpState::lastAck: return "LAST-ACK";
        case tcpState::timeWait: return "TIME-WAIT";
    }
    return "?";
}

connectionConfig connectionConfig::with(const tcpConnOptions& options) const {
    // Below a few segments a window cannot keep even a short path busy; above 256 MiB the window-scale
    // arithmetic and the shared budget stop making sense.
    constexpr std::size_t smallest = 16 * 1024;
    constexpr std::size_t largest = std::size_t{256} << 20;
    connectionConfig c = *this;
    c.noDelay = options.noDelay;
    if (options.keepAlive.count() > 0) c.keepAliveIdle = options.keepAlive;
    if (options.congestion) c.congestion = *options.congestion;
    if (options.receiveBufferMax != 0) {
        c.receiveBufferMax = std::clamp(options.receiveBufferMax, smallest, largest);
        c.receiveBufferInitial = std::min(c.receiveBufferInitial, c.receiveBufferMax);
    }
    if (options.sendBufferMax != 0) {
        c.sendBufferMax = std::clamp(options.sendBufferMax, smallest, largest);
        c.sendBufferInitial = std::min(c.sendBufferInitial, c.sendBufferMax);
    }
    return c;
}

connection::connection(const connectionConfig& config, endpoint local, endpoint remote, std::uint32_t iss,
                       std::uint32_t timestampOffset, timePoint now)
    : config_(config), local_(local), remote_(remote), created_(now) {
    agreed_.tsOffset = timestampOffset;
    snd_.iss = iss;
    rcv_.capacity = config_.receiveBufferInitial;
    snd_.capacity = config_.sendBufferInitial;
    if (config_.windowScaling) {
        // The smallest shift that lets the largest buffer fit the 16-bit field.
        while (rcv_.wscale < maxWindowScale && (config_.receiveBufferMax >> rcv_.wscale) > 0xffff) ++rcv_.wscale;
    }
    cc_ = makeCongestionController(config_.congestion, config_.mss, now);
    receiveTuning_.restart(now);
    lastHeard_ = now;
    chargeBudget();
}

connection::~connection() {
    if (config_.budget) config_.budget->used -= std::min(charged_, config_.budget->used);
}

void connection::chargeBudget() {
    if (!config_.budget) return;
    std::size_t now = memoryUsed();
    config_.budget->used = config_.budget->used - std::min(charged_, config_.budget->used) + now;
    charged_ = now;
}

void connection::openActive(timePoint now, std::optional<timePoint> deadline) {
    state_ = tcpState::synSent;
    snd_.una = 0;
    snd_.nxt = 1;
    snd_.max = 1;
    synPending_ = true;
    connectDeadline_ = deadline;
    lossTimerAt_ = now + rtt_.rto();
    lossTimerKind_ = lossTimerKind::rto;
}

void connection::openPassive(const tcpSegment& syn, timePoint now) {
    rcv_.begin(syn.seq);
    takeOptions(syn);
    snd_.una = 0;
    snd_.nxt = 1;
    snd_.max = 1;
    snd_.wnd = syn.window;  // never scaled in a SYN
    snd_.maxWnd = snd_.wnd;
    snd_.wl1 = syn.seq;
    state_ = tcpState::synReceived;
    synPending_ = true;
    lossTimerAt_ = now + rtt_.rto();
    lossTimerKind_ = lossTimerKind::rto;
}

void connection::takeOptions(const tcpSegment& syn) {
    agreed_.take(syn, config_.mss, config_.sack, config_.timestamps, config_.windowScaling);
    snd_.wscale = agreed_.windowScale ? *syn.options.windowScale : 0;
    if (!agreed_.windowScale) rcv_.wscale = 0;
}

void connection::onEstablished(timePoint now) {
    synAcked_ = true;
    snd_.ringBase = 1;
    lossTimerAt_.reset();
    lossTimerKind_ = lossTimerKind::none;
    rtt_.clearBackoff();
    retries_ = 0;
    connectDeadline_.reset();
    receiveTuning_.restart(now);
    rate_.restart(now);
    if (snd_.finQueued) state_ = (state_ == tcpState::closeWait) ? tcpState::lastAck : tcpState::finWait1;
}

bool connection::isEstablishedOrLater() const {
    switch (state_) {
        case tcpState::synSent:
        case tcpState::synReceived: return false;
        case tcpState::closed: return synAcked_;
        default: return true;
    }
}

std::uint32_t connection::effectiveMss() const { return agreed_.effectiveMss(config_.mss); }

std::uint64_t connection::cwnd() const { return cc_->cwnd(); }

bool connection::canWrite() const {
    if (snd_.finQueued || error_) return false;
    switch (state_) {
        case tcpState::synSent:
        case tcpState::synReceived:
        case tcpState::established:
        case tcpState::closeWait: return true;
        default: return false;
    }
}

std::size_t connection::writeSpace() const {
    if (!canWrite()) return 0;
    std::size_t room = snd_.capacity > snd_.buffered ? snd_.capacity - snd_.buffered : 0;
    std::size_t unsent = snd_.unsent();
    // Keep little not-yet-sent data queued, so an interactive write does not sit behind megabytes of bulk.
    std::size_t lowWater = std::max<std::size_t>(tcpDefaults::notSentLowWater, cc_->cwnd());
    std::size_t unsentRoom = unsent < lowWater ? lowWater - unsent : 0;
    return std::min(room, unsentRoom);
}

std::size_t connection::write(std::span<const std::uint8_t> data) {
    std::size_t n = std::min(data.size(), writeSpace());
    writerWaiting_ = n < data.size();  // it has more: running dry now is not the application's doing
    if (n == 0) return 0;
    snd_.append(data.first(n));
    return n;
}

std::size_t connection::read(std::span<std::uint8_t> out) {
    if (error_) return 0;
    std::size_t before = rcv_.capacity - rcv_.readable;
    std::size_t n = rcv_.take(out);
    if (n == 0) return 0;
    receiveTuning_.onRead(n);
    // Window update once the window opens substantially after being small, not on the delayed-ACK timer.
    std::size_t after = rcv_.capacity - rcv_.readable;
    std::int64_t advertised = rcv_.adv - rcv_.nxt;
    if (!rcv_.finReceived && isEstablishedOrLater() && after > before &&
        advertised < static_cast<std::int64_t>(rcv_.capacity / 2) &&
        static_cast<std::int64_t>(after) - advertised >= static_cast<std::int64_t>(2 * effectiveMss())) {
        ack_.sendNow();
    }
    return n;
}

void connection::shutdownSend() {
    if (snd_.finQueued || error_) return;
    switch (state_) {
        case tcpState::established: state_ = tcpState::finWait1; break;
        case tcpState::closeWait: state_ = tcpState::lastAck; break;
        case tcpState::synSent:
        case tcpState::synReceived: break;  // the FIN follows once established
        default: return;
    }
    snd_.finQueued = true;
}

void connection::close(timePoint now) {
    if (userClosed_) return;
    userClosed_ = true;
    if (state_ == tcpState::closed || state_ == tcpState::timeWait) return;
    if (state_ == tcpState::synSent) {
        becomeClosed(std::make_error_code(std::errc::operation_canceled));
        return;
    }
    if (rcv_.readable > 0) {
        // The peer's data was never consumed: tell it so rather than pretend a clean close.
        abort();
        return;
    }
    shutdownSend();
    if (state_ == tcpState::finWait2) orphanAt_ = now + tcpDefaults::orphanFinWait2;
}

void connection::abort() {
    switch (state_) {
        case tcpState::synReceived:
        case tcpState::established:
        case tcpState::finWait1:
        case tcpState::finWait2:
        case tcpState::closeWait:
        case tcpState::closing:
        case tcpState::lastAck: rstPending_ = true; break;
        default: break;
    }
    becomeClosed(std::make_error_code(std::errc::connection_aborted));
}

void connection::becomeClosed(std::error_code error) {
    if (!error_ && error) error_ = error;
    state_ = tcpState::closed;
    lossTimerAt_.reset();
    lossTimerKind_ = lossTimerKind::none;
    ack_.cancel();
    persistAt_.reset();
    timeWaitAt_.reset();
    connectDeadline_.reset();
    orphanAt_.reset();
    synPending_ = false;
    probePending_ = false;
    releaseTransferMemory();
    if (error_) {
        rcv_.readable = 0;
        rcv_.ring.release();
    }
}

// Nothing more will be sent or reassembled: the send queue, its scoreboard and out-of-order data go.
void connection::releaseTransferMemory() {
    snd_.release();
    undo_.release();
    rcv_.release();
}

void connection::enterTimeWait(timePoint now) {
    state_ = tcpState::timeWait;
    timeWaitAt_ = now + tcpDefaults::timeWait;
    lossTimerAt_.reset();
    lossTimerKind_ = lossTimerKind::none;
    persistAt_.reset();
    orphanAt_.reset();
    releaseTransferMemory();
    if (rcv_.readable == 0) rcv_.ring.release();
}

bool connection::acceptsNewSyn(const tcpSegment& syn) const {
    if (state_ != tcpState::timeWait) return false;
    // A newer timestamp decides; an older one marks an old duplicate. An equal one (same millisecond) or
    // none at all leaves it to the sequence number, which must start beyond the old connection's.
    if (agreed_.timestamps && syn.options.timestamp) {
        if (seqGt(syn.options.timestamp->first, agreed_.tsRecent)) return true;
        if (syn.options.timestamp->first != agreed_.tsRecent) return false;
    }
    return seqGt(syn.seq, wrapSeq(rcv_.nxt, rcv_.irs));
}

std::size_t connection::memoryUsed() const {
    return sizeof(*this) + snd_.memoryUsed() + rcv_.ring.capacity() + rcv_.rangesMemory() + undo_.memoryUsed() +
           (cc_ ? cc_->memoryUsed() : 0);
}

// Buffers hold nothing between bursts of an idle connection: small ones go at once (cheap to get back),
// large ones after a second without use, so a bulk transfer does not give up and regain megabytes per batch.
void connection::releaseIdleBuffers(timePoint now) {
    constexpr std::size_t small = 64 * 1024;
    constexpr duration pause = std::chrono::seconds(1);
    bool receiveEmpty = rcv_.readable == 0 && rcv_.outOfOrder.empty();
    bool sendEmpty = snd_.buffered == 0 && snd_.board.empty();
    bool expired = idleReleaseAt_ && now >= *idleReleaseAt_;
    bool waiting = false;
    auto consider = [&](bool empty, std::size_t size, auto&& free) {
        if (!empty || size == 0) return;
        if (size <= small || expired) {
            free();
        } else {
            waiting = true;
        }
    };
    consider(receiveEmpty, rcv_.ring.capacity() + rcv_.outOfOrder.capacity() * sizeof(seqRange), [&] {
        rcv_.ring.release();
        rcv_.outOfOrder.shrink_to_fit();
        rcv_.sackPending = {};
        rcv_.sackHistory = {};
    });
    consider(sendEmpty, snd_.ring.capacity() + snd_.board.memoryUsed() + undo_.memoryUsed(), [&] {
        snd_.ring.release();
        snd_.board.release();
        undo_.release();
    });
    if (!waiting) {
        idleReleaseAt_.reset();
    } else if (!idleReleaseAt_ || expired) {
        idleReleaseAt_ = now + pause;
    }
}

}  // namespace netstack
