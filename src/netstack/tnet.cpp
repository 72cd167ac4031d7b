// The Asio face of the stack: connections and listeners whose operations are dispatched to the stack's
// executor and suspend there until the core, after a batch, reports data, room, a connection or an ending.
#include "netstack/tnet.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "netstack/core.h"

namespace netstack {

namespace detail {

// Ids start at 1, so the zero that readId, writeId, dialId and closeId begin with matches no
// operation. The counter is atomic because operations are started on the caller's thread, before
// they are dispatched to the executor.
std::uint64_t nextOperationId() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

namespace {

// Error codes compare equal when both value and category match. Asio's socket errors live in the
// system category, so a generic ECONNRESET has to change category, keeping its value, before a
// caller's comparison with asio::error::connection_reset can succeed.
std::error_code toAsio(std::error_code ec) {
    if (ec.category() == std::generic_category()) return {ec.value(), asio::error::get_system_category()};
    return ec;
}

base::error canceled() { return base::error("operation canceled", asio::error::operation_aborted); }

}  // namespace

// One socket, shared between its tcpConn and the operations in progress. Apart from the two
// endpoints its fields are used on the executor, without a lock. At most one read and one write
// wait here at a time: each is tried at once, parked in its handler if it can't move anything, and
// tried again by wake(). A non-null handler is what marks an operation as pending.
struct socketState : std::enable_shared_from_this<socketState> {
    asio::any_io_executor executor;
    std::weak_ptr<core> stackCore;
    std::shared_ptr<connection> conn;
    endpoint local;   // fixed at creation: readable from any thread
    endpoint remote;
    ioHandler readHandler;
    std::uint64_t readId = 0;
    bufferList<asio::mutable_buffer> readBuffers;
    ioHandler writeHandler;
    std::uint64_t writeId = 0;
    bufferList<asio::const_buffer> writeBuffers;
    connHandler dialHandler;  // a dial waiting for the handshake to end
    std::uint64_t dialId = 0;
    std::shared_ptr<socketState> selfWhileDialing;  // nobody else holds the socket until the dial completes
    statusHandler closeHandler;  // a close waiting for the connection to be done
    std::uint64_t closeId = 0;
    std::shared_ptr<socketState> selfWhileClosing;  // the tcpConn let go of the socket when it closed
    std::unique_ptr<asio::steady_timer> stallTimer;
    std::chrono::milliseconds stallLimit{};
    std::pair<tcpState, std::size_t> lastProgress{};  // state and bytes unacknowledged at the last change

    // The endpoints are copied before `conn` is moved into the state. watch() needs
    // weak_from_this(), which works only once make_shared has finished, so it is called here and
    // not in a constructor.
    static std::shared_ptr<socketState> make(const asio::any_io_executor& executor, std::weak_ptr<core> owner,
                                             std::shared_ptr<connection> conn) {
        auto state = std::make_shared<socketState>();
        state->executor = executor;
        state->stackCore = std::move(owner);
        state->local = conn->local();
        state->remote = conn->remote();
        state->conn = std::move(conn);
        state->watch();
        return state;
    }

    // The connection wakes us after each batch that concerns it; the socket's owner keeps it alive.
    void watch() {
        // The capture is weak because the socket already owns `conn`: a strong one would close a
        // cycle and neither would be freed. Locking it also keeps the socket alive through wake(),
        // whose handlers may drop the last tcpConn.
        conn->notify = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->wake();
        };
    }

    // Tells the core that this connection changed outside a batch. Once the core is gone this does
    // nothing.
    void touch() {
        if (auto e = stackCore.lock()) e->touch(conn);
    }

    // Moves what it can; true when the read is finished (with bytes or an ending).
    bool tryRead(std::error_code& ec, std::size_t& n) {
        n = 0;
        std::size_t wanted = 0;
        for (std::size_t i = 0; i < readBuffers.count; ++i) wanted += readBuffers.items[i].size();
        // A read into no space completes at once with zero bytes and no error; otherwise it would
        // look like a read still waiting for data.
        if (wanted == 0) return true;
        if (!conn->readDue(wanted, clock::now())) {
            if (conn->waitForGathering()) touch();  // the core learns of the wake-up the wait needs
            return false;  // the timer or more data wakes us
        }
        // Fills the buffers in order and stops at the first one left short. With buffers of 100
        // and 50 bytes and 120 bytes ready, the first takes 100, the second 20, and the read
        // completes with n = 120.
        for (std::size_t i = 0; i < readBuffers.count; ++i) {
            auto* p = static_cast<std::uint8_t*>(readBuffers.items[i].data());
            std::size_t got = conn->read(std::span(p, readBuffers.items[i].size()));
            n += got;
            if (got < readBuffers.items[i].size()) break;
        }
        if (n > 0) {
            touch();  // reading opens the window: a window update may be due
            return true;
        }
        // Reached only when no byte was read, so data that arrived before a failure or the end of
        // the stream is handed over first and the ending is reported by a later read.
        if (conn->error()) {
            ec = toAsio(conn->error());
            return true;
        }
        if (conn->atEof() || conn->state() == tcpState::closed) {
            ec = asio::error::eof;
            return true;
        }
        return false;
    }

    // The same contract as tryRead, but the connection's error is checked first: bytes accepted
    // after a failure could not be delivered. A write may be partial. With buffers of 1000 and 500
    // bytes and room for 1200, it completes with n = 1200 and the caller has to send the rest.
    bool tryWrite(std::error_code& ec, std::size_t& n) {
        n = 0;
        if (conn->error()) {
            ec = toAsio(conn->error());
            return true;
        }
        if (!conn->canWrite()) {
            ec = asio::error::broken_pipe;
            return true;
        }
        std::size_t wanted = 0;
        for (std::size_t i = 0; i < writeBuffers.count; ++i) wanted += writeBuffers.items[i].size();
        if (wanted == 0) return true;
        for (std::size_t i = 0; i < writeBuffers.count; ++i) {
            const auto* p = static_cast<const std::uint8_t*>(writeBuffers.items[i].data());
            std::size_t put = conn->write(std::span(p, writeBuffers.items[i].size()));
            n += put;
            if (put < writeBuffers.items[i].size()) break;
        }
        if (n > 0) {
            touch();
            return true;
        }
        // No room at all: the write stays parked until a wake finds some.
        return false;
    }

    // Runs on the executor. A second read is refused before readBuffers is overwritten, since the
    // parked one still points into it. The memory behind the buffers must stay valid until the
    // handler is called.
    void beginRead(const bufferList<asio::mutable_buffer>& buffers, ioHandler handler, std::uint64_t id) {
        if (readHandler) {
            handler(asio::error::in_progress, 0);
            return;
        }
        readBuffers = buffers;
        std::error_code ec;
        std::size_t n = 0;
        if (tryRead(ec, n)) {
            handler(ec, n);
            return;
        }
        // Parked only after the attempt failed; from here wake(), cancel() or abortPending()
        // completes it.
        readHandler = std::move(handler);
        readId = id;
    }

    void beginWrite(const bufferList<asio::const_buffer>& buffers, ioHandler handler, std::uint64_t id) {
        if (writeHandler) {
            handler(asio::error::in_progress, 0);
            return;
        }
        writeBuffers = buffers;
        std::error_code ec;
        std::size_t n = 0;
        if (tryWrite(ec, n)) {
            handler(ec, n);
            return;
        }
        writeHandler = std::move(handler);
        writeId = id;
    }

    // Ends the operation that carries this id. A cancellation that comes after completion finds
    // the handler empty or a different id and does nothing, so it can't hit the next operation.
    // Each handler is taken out of its field before it is called, which lets it start a new
    // operation from inside the call.
    void cancel(std::uint64_t id) {
        if (readHandler && readId == id) std::exchange(readHandler, nullptr)(asio::error::operation_aborted, 0);
        if (writeHandler && writeId == id) std::exchange(writeHandler, nullptr)(asio::error::operation_aborted, 0);
        // Only the waiting ends: the connection was already told to close and is not aborted here.
        if (closeHandler && closeId == id) finishClose(std::unexpected(canceled()));
        if (dialHandler && dialId == id) {
            // `keep` holds the socket until the handler has returned, as the self reference may be
            // the last one. The notification is removed before the abort so that the resulting
            // closed state can't reach finishDial() and answer the dial a second time.
            auto keep = std::move(selfWhileDialing);
            conn->notify = nullptr;
            conn->abort();
            touch();
            std::exchange(dialHandler, nullptr)(std::unexpected(canceled()));
        }
    }

    // The reference to itself is a deliberate cycle. Without it the socket would be destroyed when
    // the dial's lambda returns, and the handler would never be called. finishDial() or cancel()
    // breaks it.
    void awaitHandshake(connHandler handler, std::uint64_t id) {
        dialHandler = std::move(handler);
        dialId = id;
        selfWhileDialing = shared_from_this();
    }

    // The handshake ended, one way or the other.
    void finishDial() {
        // Both the self reference and the handler leave their fields first. On success the new
        // tcpConn becomes the owner; on failure `keep` is what lets the object last until the
        // handler returns.
        auto keep = std::move(selfWhileDialing);
        auto handler = std::exchange(dialHandler, nullptr);
        if (conn->isEstablishedOrLater() && !conn->error()) {
            handler(base::result<tcpConn>(std::in_place, shared_from_this()));
            return;
        }
        auto error = conn->error();
        auto code = toAsio(error);
        // The known failures get fixed texts, the others the error code's own message; the code
        // goes along in either case. The comparison uses the original error, and the converted one
        // is what the caller sees.
        if (error == std::errc::connection_refused) return handler(std::unexpected(base::error("connection refused", code)));
        if (error == std::errc::timed_out) return handler(std::unexpected(base::error("i/o timeout", code)));
        if (error == std::errc::connection_reset) {
            return handler(std::unexpected(base::error("connection reset by peer", code)));
        }
        if (error) return handler(std::unexpected(base::error(error.message(), code)));
        handler(std::unexpected(base::error("connection closed")));
    }

    // Retries whatever is parked after a batch. The caller must hold a reference to the socket, as
    // any of these handlers may release the others.
    void wake() {
        std::error_code ec;
        std::size_t n = 0;
        if (readHandler && tryRead(ec, n)) std::exchange(readHandler, nullptr)(ec, n);
        // tryWrite sets `ec` only on failure, so without this reset a read that just ended with
        // eof would make a successful write report eof as well.
        ec = {};
        if (writeHandler && tryWrite(ec, n)) std::exchange(writeHandler, nullptr)(ec, n);
        if (dialHandler && (conn->isEstablishedOrLater() || conn->state() == tcpState::closed)) finishDial();
        if (closeHandler) checkClose();
    }

    void abortPending() {
        if (readHandler) std::exchange(readHandler, nullptr)(asio::error::operation_aborted, 0);
        if (writeHandler) std::exchange(writeHandler, nullptr)(asio::error::operation_aborted, 0);
    }

    // Closes and then waits for the peer to take what is left, as long as progress is made at
    // least once per `stall`. The tcpConn has already given up its reference, so the socket holds
    // itself until finishClose(). Pending reads and writes are aborted first.
    void beginCloseAndWait(std::chrono::milliseconds stall, statusHandler handler, std::uint64_t id) {
        abortPending();
        conn->close(clock::now());
        touch();
        if (stackCore.expired()) {  // nothing will move it any more, nor tell us
            handler({});
            return;
        }
        closeHandler = std::move(handler);
        closeId = id;
        selfWhileClosing = shared_from_this();
        stallLimit = stall;
        stallTimer = std::make_unique<asio::steady_timer>(executor);
        // The starting point for measuring progress, taken after close() so that the state change
        // it causes isn't counted as progress.
        lastProgress = {conn->state(), conn->unacknowledged()};
        armStallTimer();
        // The connection may already be in a final state, in which case no later batch need come
        // to say so.
        checkClose();
    }

    // The limit runs from the latest progress, not from the close. With a stall of 5 s and 3000
    // bytes outstanding, a drop to 1500 after 4 s gives another full 5 s.
    void armStallTimer() {
        stallTimer->expires_after(stallLimit);  // cancels the wait before
        stallTimer->async_wait([weak = weak_from_this()](std::error_code ec) {
            auto self = weak.lock();
            // Re-arming or destroying the timer completes the old wait with an error code, which
            // must not be taken for a stall.
            if (ec || !self || !self->closeHandler) return;
            auto left = self->lastProgress.second;
            // All data was acknowledged and just the closing exchange is stuck: the caller's bytes
            // arrived, so this counts as success.
            if (left == 0) return self->finishClose({});
            self->finishClose(base::fail("no progress delivering the last " + std::to_string(left) + " bytes"));
        });
    }

    // Called after each batch while a close waits. It succeeds once the peer has acknowledged our
    // FIN (finWait2 and the states after it), fails on an error with data outstanding, and
    // otherwise restarts the stall timer if the state or the unacknowledged count changed.
    void checkClose() {
        auto state = conn->state();
        // A failure lets go of the send queue: what was unacknowledged is what the last look saw.
        if (conn->error()) {
            // A reset after the last byte was acknowledged lost nothing, so it is still a
            // successful close.
            if (lastProgress.second == 0) return finishClose({});
            return finishClose(base::fail(conn->error().message()));
        }
        if (state == tcpState::finWait2 || state == tcpState::timeWait || state == tcpState::closed) {
            return finishClose({});
        }
        std::pair progress{state, conn->unacknowledged()};
        if (progress == lastProgress) return;
        lastProgress = progress;
        armStallTimer();
    }

    // Detaches from the connection and the timer before answering, so that neither can finish the
    // close again. `keep` delays the destruction of the socket until the handler has returned.
    void finishClose(base::status result) {
        conn->notify = nullptr;
        stallTimer.reset();
        auto keep = std::move(selfWhileClosing);
        std::exchange(closeHandler, nullptr)(std::move(result));
    }

    // The close without a wait, used when the tcpConn goes away. The notification is cleared
    // first, since nobody is left to wake; the core carries on with the connection by itself.
    void closeNow() {
        conn->notify = nullptr;
        abortPending();
        conn->close(clock::now());
        touch();
    }
};

// A listener's waiting accepts, matched with the connections the core has put in its accept queue.
// Used on the executor, except that a close with the core gone runs on the caller's thread.
struct listenerState : std::enable_shared_from_this<listenerState> {
    struct waiting {
        std::uint64_t id;
        connHandler handler;
    };
    asio::any_io_executor executor;
    std::weak_ptr<core> stackCore;
    std::shared_ptr<listenSocket> listener;
    std::deque<waiting> accepts;
    bool closed = false;

    // Pairs established connections with waiting accepts, oldest first.
    void serve() {
        // Either side can have closed it: our closeNow() or the core. All waiting accepts fail
        // then.
        if (closed || listener->closed) {
            while (!accepts.empty()) {
                auto handler = std::move(accepts.front().handler);
                accepts.pop_front();
                handler(std::unexpected(base::error("listener closed")));
            }
            return;
        }
        auto& queue = listener->acceptQueue;
        // Both entries are popped before the handler runs, because the handler may start another
        // accept, which can re-enter serve() on the spot. The loop looks at both queues afresh
        // each time round.
        while (!accepts.empty() && !queue.empty()) {
            auto conn = queue.front();
            queue.pop_front();
            // The accept stays in line for the next connection. With two accepts and three
            // connections of which the first was reset, the accepts get the second and the third.
            if (conn->state() == tcpState::closed && conn->error()) continue;  // reset before we got to it
            auto handler = std::move(accepts.front().handler);
            accepts.pop_front();
            handler(base::result<tcpConn>(std::in_place, socketState::make(executor, stackCore, conn)));
        }
    }

    // The entry is erased before its handler is called, and the loop ends there: both the erase
    // and a new accept from the handler invalidate the iterator.
    void cancel(std::uint64_t id) {
        for (auto it = accepts.begin(); it != accepts.end(); ++it) {
            if (it->id != id) continue;
            auto handler = std::move(it->handler);
            accepts.erase(it);
            handler(std::unexpected(canceled()));
            return;
        }
    }

    void closeNow() {
        if (closed) return;
        // Set before serve() runs, which sends it down the branch that fails the waiting accepts,
        // and makes a second close a no-op.
        closed = true;
        listener->notify = nullptr;
        if (auto owner = stackCore.lock()) owner->closeListener(*listener);
        serve();
    }
};

}  // namespace detail

namespace {

// Installs a cancellation handler that cancels operation `id` of `owner` on the stack's executor.
template <class Owner>
void onCancel(asio::cancellation_slot& slot, const std::shared_ptr<Owner>& owner, std::uint64_t id) {
    // The slot's handler runs on whatever thread emits the cancellation, so it only dispatches to
    // the executor, where the handlers live. It holds the owner weakly: an unused slot doesn't
    // keep a socket or listener alive.
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr<Owner>(owner), executor = owner->executor, id](asio::cancellation_type) {
        asio::dispatch(executor, [weak, id] {
            if (auto self = weak.lock()) self->cancel(id);
        });
    });
}

}  // namespace

tcpConn::tcpConn() = default;
tcpConn::tcpConn(std::shared_ptr<detail::socketState> state) : state_(std::move(state)) {}
tcpConn::tcpConn(tcpConn&&) noexcept = default;
// The connection held so far is closed before the new one is taken over. Without the
// self-assignment check, that close would end the very connection being assigned.
tcpConn& tcpConn::operator=(tcpConn&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}
tcpConn::~tcpConn() { close(); }

tcpConn::executor_type tcpConn::get_executor() { return state_ ? state_->executor : executor_type{}; }

// Callable from any thread that owns the tcpConn. The lambda holds the socket strongly, so it
// survives until the read has begun even if the tcpConn is destroyed meanwhile. `buffers` copies
// the descriptors, not the memory they refer to.
void tcpConn::startRead(const detail::bufferList<asio::mutable_buffer>& buffers, detail::ioHandler handler,
                        asio::cancellation_slot slot) {
    if (!state_) {
        handler(asio::error::bad_descriptor, 0);
        return;
    }
    auto id = detail::nextOperationId();
    onCancel(slot, state_, id);
    asio::dispatch(state_->executor, [state = state_, buffers, handler = std::move(handler), id]() mutable {
        state->beginRead(buffers, std::move(handler), id);
    });
}

void tcpConn::startWrite(const detail::bufferList<asio::const_buffer>& buffers, detail::ioHandler handler,
                         asio::cancellation_slot slot) {
    if (!state_) {
        handler(asio::error::bad_descriptor, 0);
        return;
    }
    auto id = detail::nextOperationId();
    onCancel(slot, state_, id);
    asio::dispatch(state_->executor, [state = state_, buffers, handler = std::move(handler), id]() mutable {
        state->beginWrite(buffers, std::move(handler), id);
    });
}

void tcpConn::startCloseAndWait(std::chrono::milliseconds stall, detail::statusHandler handler,
                                asio::cancellation_slot slot) {
    if (!state_) {
        handler(base::fail(std::make_error_code(std::errc::bad_file_descriptor)));
        return;
    }
    // The tcpConn is empty from here on, so its destructor won't close the connection a second
    // time and cut the wait short.
    auto state = std::move(state_);
    if (state->stackCore.expired()) {  // as in close(): its executor may be gone too
        state->closeNow();
        handler({});
        return;
    }
    auto id = detail::nextOperationId();
    onCancel(slot, state, id);
    asio::dispatch(state->executor, [state, stall, handler = std::move(handler), id]() mutable {
        state->beginCloseAndWait(stall, std::move(handler), id);
    });
}

// The socket is touched after the change so that the core takes it up without waiting for a packet
// to arrive.
void tcpConn::shutdownSend() {
    if (!state_) return;
    asio::dispatch(state_->executor, [state = state_] {
        state->conn->shutdownSend();
        state->touch();
    });
}

void tcpConn::setNoDelay(bool on) {
    if (!state_) return;
    asio::dispatch(state_->executor, [state = state_, on] {
        state->conn->setNoDelay(on);
        state->touch();
    });
}

// Also called by the destructor and by move assignment. Moving `state_` out makes repeated calls
// harmless, and the lambda's copy keeps the socket alive until closeNow() has run on the executor.
void tcpConn::close() {
    if (!state_) return;
    auto state = std::move(state_);
    // With the stack gone nothing else touches the connection, and its executor may be gone too.
    if (state->stackCore.expired()) {
        state->closeNow();
        return;
    }
    asio::dispatch(state->executor, [state] { state->closeNow(); });
}

// Read without a dispatch, which works because both endpoints are set once, before the socket is
// shared.
endpoint tcpConn::localEndpoint() const { return state_ ? state_->local : endpoint{}; }
endpoint tcpConn::remoteEndpoint() const { return state_ ? state_->remote : endpoint{}; }

tcpListener::tcpListener() = default;
tcpListener::tcpListener(std::shared_ptr<detail::listenerState> state) : state_(std::move(state)) {}
tcpListener::tcpListener(tcpListener&&) noexcept = default;
tcpListener& tcpListener::operator=(tcpListener&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}
tcpListener::~tcpListener() { close(); }

asio::any_io_executor tcpListener::fallbackExecutor() const {
    return state_ ? state_->executor : asio::any_io_executor(asio::system_executor());
}

void tcpListener::close() {
    if (!state_) return;
    auto state = std::move(state_);
    // With the core gone there is no listener to close in it, so marking the state closed and
    // failing the waiting accepts is enough, done directly on this thread.
    if (state->stackCore.expired()) {
        state->closed = true;
        state->serve();
        return;
    }
    asio::dispatch(state->executor, [state] { state->closeNow(); });
}

endpoint tcpListener::localEndpoint() const { return state_ ? state_->listener->local : endpoint{}; }

void tcpListener::startAccept(detail::connHandler handler, asio::cancellation_slot slot) {
    if (!state_) {
        handler(std::unexpected(base::error("listener closed")));
        return;
    }
    auto id = detail::nextOperationId();
    onCancel(slot, state_, id);
    asio::dispatch(state_->executor, [state = state_, handler = std::move(handler), id]() mutable {
        // Queued behind earlier accepts and then served at once, since a connection may already be
        // waiting; on a closed listener the same call fails it.
        state->accepts.push_back({id, std::move(handler)});
        state->serve();
    });
}

tnet::tnet(asio::any_io_executor executor, std::weak_ptr<core> stackCore)
    : executor_(std::move(executor)), core_(std::move(stackCore)) {}
tnet::~tnet() = default;

// A relaxed store is enough as the id is merely compared and no other data is published through
// it.
void tnet::noteLoopThread() { loopThread_.store(std::this_thread::get_id(), std::memory_order_relaxed); }

base::result<tcpListener> tnet::listenTcp(const ipv6Address& address, std::uint16_t port,
                                          const tcpConnOptions& options) {
    auto open = [this, address, port, options]() -> base::result<tcpListener> {
        auto owner = core_.lock();
        if (!owner) return base::fail("stack closed");
        auto listener = owner->listen(address, port, options);
        if (!listener) return base::fail(listener.error());
        auto state = std::make_shared<detail::listenerState>();
        state->executor = executor_;
        state->stackCore = core_;
        state->listener = *listener;
        // Weak for the same reason as in the socket: the state owns the listener, which would
        // otherwise own the state in return.
        state->listener->notify = [weak = std::weak_ptr<detail::listenerState>(state)] {
            if (auto self = weak.lock()) self->serve();
        };
        return tcpListener(std::move(state));
    };
    // Before the loop has run, or on its own thread, the core may be touched here; from any other thread the
    // loop does it and this thread waits for the answer.
    auto loop = loopThread_.load(std::memory_order_relaxed);
    if (loop == std::thread::id{} || loop == std::this_thread::get_id()) return open();
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<base::result<tcpListener>> answer;
    // Capturing locals by reference works because this thread doesn't return before the answer is
    // there; that requires the loop to go on running until then.
    asio::dispatch(executor_, [&] {
        auto result = open();
        std::lock_guard lock(mutex);
        answer.emplace(std::move(result));
        // Notified with the mutex still held: the waiting thread can't wake up, return and destroy
        // `ready` while it is being signalled.
        ready.notify_one();
    });
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return answer.has_value(); });
    return std::move(*answer);
}

// Opens the connection on the loop and leaves the handler parked in the new socket until the
// handshake ends, the deadline passes or the dial is cancelled.
void tnet::startDial(const ipv6Address& address, std::uint16_t port, std::chrono::milliseconds timeLimit,
                     const tcpConnOptions& options, detail::connHandler handler, asio::cancellation_slot slot) {
    auto id = detail::nextOperationId();
    // The cancellation handler needs the socket, which exists only once the loop has opened it: it looks it
    // up through this holder.
    auto holder = std::make_shared<std::weak_ptr<detail::socketState>>();
    if (slot.is_connected()) {
        slot.assign([holder, executor = executor_, id](asio::cancellation_type) {
            asio::dispatch(executor, [holder, id] {
                // The holder is written and read on the executor, so it needs no lock. Being weak,
                // it doesn't prolong the socket's life after the dial is over.
                if (auto socket = holder->lock()) socket->cancel(id);
            });
        });
    }
    asio::dispatch(executor_, [executor = executor_, owner = core_, address, port, timeLimit, options,
                               handler = std::move(handler), id, holder]() mutable {
        auto stackCore = owner.lock();
        if (!stackCore) return handler(std::unexpected(base::error("stack closed")));
        auto now = clock::now();
        // The deadline comes from the same clock reading as the start, taken on the loop, so time
        // spent queued before that doesn't count against `timeLimit`.
        auto conn = stackCore->connect(address, port, now, now + timeLimit, options);
        if (!conn) return handler(std::unexpected(conn.error()));
        auto socket = detail::socketState::make(executor, owner, *conn);
        socket->awaitHandshake(std::move(handler), id);
        *holder = socket;
    });
}

}  // namespace netstack
