// The Asio face of the stack: connections and listeners whose operations suspend until the core, after a
// batch, reports that data, room, a connection or an ending has arrived.
#include "netstack/tnet.h"

#include <asio/experimental/as_tuple.hpp>

#include "netstack/core.h"

namespace netstack {

namespace detail {

namespace {

std::error_code toAsio(std::error_code ec) {
    if (ec.category() == std::generic_category()) return {ec.value(), asio::error::get_system_category()};
    return ec;
}

}  // namespace

struct socketState : std::enable_shared_from_this<socketState> {
    asio::any_io_executor executor;
    std::weak_ptr<netstack::core> stackCore;
    std::shared_ptr<connection> conn;
    ioHandler readHandler;
    std::array<asio::mutable_buffer, maxBuffers> readBuffers{};
    std::size_t readCount = 0;
    ioHandler writeHandler;
    std::array<asio::const_buffer, maxBuffers> writeBuffers{};
    std::size_t writeCount = 0;
    ioHandler stateHandler;  // a dial waiting for the handshake to end

    void touch() {
        if (auto e = stackCore.lock()) e->touch(conn);
    }

    // Moves what it can; true when the read is finished (with bytes or an ending).
    bool tryRead(std::error_code& ec, std::size_t& n) {
        n = 0;
        std::size_t wanted = 0;
        for (std::size_t i = 0; i < readCount; ++i) wanted += readBuffers[i].size();
        if (wanted == 0) return true;
        for (std::size_t i = 0; i < readCount; ++i) {
            auto* p = static_cast<std::uint8_t*>(readBuffers[i].data());
            std::size_t got = conn->read(std::span(p, readBuffers[i].size()));
            n += got;
            if (got < readBuffers[i].size()) break;
        }
        if (n > 0) {
            touch();  // reading opens the window: a window update may be due
            return true;
        }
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
        for (std::size_t i = 0; i < writeCount; ++i) wanted += writeBuffers[i].size();
        if (wanted == 0) return true;
        for (std::size_t i = 0; i < writeCount; ++i) {
            auto* p = static_cast<const std::uint8_t*>(writeBuffers[i].data());
            std::size_t put = conn->write(std::span(p, writeBuffers[i].size()));
            n += put;
            if (put < writeBuffers[i].size()) break;
        }
        if (n > 0) {
            touch();
            return true;
        }
        return false;
    }

    void wake() {
        std::error_code ec;
        std::size_t n = 0;
        if (readHandler && tryRead(ec, n)) std::exchange(readHandler, nullptr)(ec, n);
        ec = {};
        if (writeHandler && tryWrite(ec, n)) std::exchange(writeHandler, nullptr)(ec, n);
        if (stateHandler && (conn->isEstablishedOrLater() || conn->state() == tcpState::closed)) {
            std::exchange(stateHandler, nullptr)({}, 0);
        }
    }

    void cancelAll() {
        if (readHandler) std::exchange(readHandler, nullptr)(asio::error::operation_aborted, 0);
        if (writeHandler) std::exchange(writeHandler, nullptr)(asio::error::operation_aborted, 0);
        if (stateHandler) std::exchange(stateHandler, nullptr)(asio::error::operation_aborted, 0);
    }

    void attach() {
        conn->notify = [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->wake();
        };
    }
};

struct listenerState {
    asio::any_io_executor executor;
    std::weak_ptr<netstack::core> stackCore;
    std::shared_ptr<listenSocket> listener;
    ioHandler acceptHandler;
    bool closed = false;
};

}  // namespace detail

namespace {

// Installs a cancellation handler that fails the stored operation with operation_aborted.
template <class Owner>
void onCancel(asio::cancellation_slot& slot, const std::shared_ptr<Owner>& owner, detail::ioHandler Owner::*member) {
    if (!slot.is_connected()) return;
    slot.assign([weak = std::weak_ptr<Owner>(owner), member](asio::cancellation_type) {
        if (auto self = weak.lock(); self && self.get()->*member) {
            std::exchange(self.get()->*member, nullptr)(asio::error::operation_aborted, 0);
        }
    });
}

}  // namespace

tcpConn::tcpConn() = default;
tcpConn::tcpConn(std::shared_ptr<detail::socketState> state) : state_(std::move(state)) {}
tcpConn::tcpConn(tcpConn&&) noexcept = default;
tcpConn& tcpConn::operator=(tcpConn&& other) noexcept {
    if (this != &other) {
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}
tcpConn::~tcpConn() { close(); }

tcpConn::executor_type tcpConn::get_executor() {
    return state_ ? state_->executor : executor_type{};
}

void tcpConn::startRead(std::span<const asio::mutable_buffer> buffers, detail::ioHandler handler,
                        asio::cancellation_slot slot) {
    if (!state_) {
        handler(asio::error::bad_descriptor, 0);
        return;
    }
    if (state_->readHandler) {
        handler(asio::error::in_progress, 0);
        return;
    }
    std::copy(buffers.begin(), buffers.end(), state_->readBuffers.begin());
    state_->readCount = buffers.size();
    std::error_code ec;
    std::size_t n = 0;
    if (state_->tryRead(ec, n)) {
        handler(ec, n);
        return;
    }
    state_->readHandler = std::move(handler);
    onCancel(slot, state_, &detail::socketState::readHandler);
}

void tcpConn::startWrite(std::span<const asio::const_buffer> buffers, detail::ioHandler handler,
                         asio::cancellation_slot slot) {
    if (!state_) {
        handler(asio::error::bad_descriptor, 0);
        return;
    }
    if (state_->writeHandler) {
        handler(asio::error::in_progress, 0);
        return;
    }
    std::copy(buffers.begin(), buffers.end(), state_->writeBuffers.begin());
    state_->writeCount = buffers.size();
    std::error_code ec;
    std::size_t n = 0;
    if (state_->tryWrite(ec, n)) {
        handler(ec, n);
        return;
    }
    state_->writeHandler = std::move(handler);
    onCancel(slot, state_, &detail::socketState::writeHandler);
}

void tcpConn::shutdownSend() {
    if (!state_) return;
    state_->conn->shutdownSend();
    state_->touch();
}

void tcpConn::close() {
    if (!state_) return;
    auto state = std::move(state_);
    state->conn->notify = nullptr;
    state->cancelAll();
    state->conn->close(clock::now());
    state->touch();
}

endpoint tcpConn::localEndpoint() const { return state_ ? state_->conn->local() : endpoint{}; }
endpoint tcpConn::remoteEndpoint() const { return state_ ? state_->conn->remote() : endpoint{}; }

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

void tcpListener::close() {
    if (!state_ || state_->closed) return;
    state_->closed = true;
    state_->listener->notify = nullptr;
    if (auto core = state_->stackCore.lock()) core->closeListener(*state_->listener);
    if (state_->acceptHandler) std::exchange(state_->acceptHandler, nullptr)(asio::error::operation_aborted, 0);
}

endpoint tcpListener::localEndpoint() const { return state_ ? state_->listener->local : endpoint{}; }

asio::awaitable<base::result<tcpConn>> tcpListener::accept() {
    auto state = state_;
    if (!state) co_return base::fail("listener closed");
    for (;;) {
        if (state->closed || state->listener->closed) co_return base::fail("listener closed");
        auto& queue = state->listener->acceptQueue;
        while (!queue.empty()) {
            auto conn = queue.front();
            queue.pop_front();
            if (conn->state() == tcpState::closed && conn->error()) continue;  // reset before we got to it
            auto socket = std::make_shared<detail::socketState>();
            socket->executor = state->executor;
            socket->stackCore = state->stackCore;
            socket->conn = conn;
            socket->attach();
            co_return base::result<tcpConn>(std::in_place, std::move(socket));
        }
        if (state->acceptHandler) co_return base::fail("accept already pending");
        // GCC 12 destroys non-trivial temporaries of a co_await expression twice: build the operation first.
        auto token = asio::experimental::as_tuple(asio::use_awaitable);
        auto initiation = [state](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            state->acceptHandler = detail::eraseHandler(std::move(handler), state->executor);
            onCancel(slot, state, &detail::listenerState::acceptHandler);
        };
        auto operation = asio::async_initiate<decltype(token), void(std::error_code, std::size_t)>(initiation, token);
        auto [ec, n] = co_await std::move(operation);
        (void)n;
        if (ec) co_return base::fail(state->closed ? std::string("listener closed") : ec.message());
        if (state->listener->closed) co_return base::fail("listener closed");
    }
}

tnet::tnet(asio::any_io_executor executor, std::weak_ptr<core> core)
    : executor_(std::move(executor)), core_(std::move(core)) {}
tnet::~tnet() = default;

base::result<tcpListener> tnet::listenTcp(const ipv6Address& address, std::uint16_t port) {
    auto core = core_.lock();
    if (!core) return base::fail("stack closed");
    auto listener = core->listen(address, port);
    if (!listener) return base::fail(listener.error());
    auto state = std::make_shared<detail::listenerState>();
    state->executor = executor_;
    state->stackCore = core_;
    state->listener = *listener;
    state->listener->notify = [weak = std::weak_ptr<detail::listenerState>(state)] {
        if (auto self = weak.lock(); self && self->acceptHandler) {
            std::exchange(self->acceptHandler, nullptr)({}, 0);
        }
    };
    return tcpListener(std::move(state));
}

asio::awaitable<base::result<tcpConn>> tnet::dialTcp(const ipv6Address& address, std::uint16_t port,
                                                     std::chrono::milliseconds timeLimit) {
    auto core = core_.lock();
    if (!core) co_return base::fail("stack closed");
    auto now = clock::now();
    auto conn = core->connect(address, port, now, now + timeLimit);
    if (!conn) co_return base::fail(conn.error());
    auto socket = std::make_shared<detail::socketState>();
    socket->executor = executor_;
    socket->stackCore = core_;
    socket->conn = *conn;
    socket->attach();
    core.reset();
    while (!socket->conn->isEstablishedOrLater() && socket->conn->state() != tcpState::closed) {
        auto token = asio::experimental::as_tuple(asio::use_awaitable);
        auto initiation = [socket](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            socket->stateHandler = detail::eraseHandler(std::move(handler), socket->executor);
            onCancel(slot, socket, &detail::socketState::stateHandler);
        };
        auto operation = asio::async_initiate<decltype(token), void(std::error_code, std::size_t)>(initiation, token);
        auto [ec, n] = co_await std::move(operation);
        (void)n;
        if (ec) {
            socket->conn->notify = nullptr;
            socket->conn->abort();
            socket->touch();
            co_return base::fail(ec == asio::error::operation_aborted ? std::string("operation canceled")
                                                                     : ec.message());
        }
    }
    if (socket->conn->isEstablishedOrLater() && !socket->conn->error()) {
        co_return base::result<tcpConn>(std::in_place, std::move(socket));
    }
    socket->conn->notify = nullptr;
    auto error = socket->conn->error();
    if (error == std::errc::connection_refused) co_return base::fail("connection refused");
    if (error == std::errc::timed_out) co_return base::fail("i/o timeout");
    if (error == std::errc::connection_reset) co_return base::fail("connection reset by peer");
    co_return base::fail(error ? error.message() : std::string("connection closed"));
}

}  // namespace netstack
