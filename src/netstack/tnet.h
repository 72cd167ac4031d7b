// The network handle of the stack: TCP listeners and dials, and connections that fit Asio's stream model
// (AsyncReadStream / AsyncWriteStream), so copy code serves real sockets and tunnel connections alike.
// Every operation runs on the stack's executor: started from another thread, it is dispatched there, and
// its completion goes to the handler's own executor.
#pragma once

#include <array>
#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
// clang-format on
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "netstack/types.h"

namespace netstack {

class core;
class connection;
class tcpConn;

namespace detail {

struct socketState;
struct listenerState;

using ioHandler = std::move_only_function<void(std::error_code, std::size_t)>;
using connHandler = std::move_only_function<void(base::result<tcpConn>)>;
using statusHandler = std::move_only_function<void(base::status)>;

// Wraps a completion handler so it can be stored until the stack completes it: keeps the handler's executor
// busy meanwhile and always completes through a post to it, never inline from the initiating call.
template <class... Args, class Handler>
std::move_only_function<void(Args...)> eraseHandler(Handler handler, const asio::any_io_executor& fallback) {
    auto executor = asio::get_associated_executor(handler, fallback);
    auto work = asio::make_work_guard(executor);
    return [handler = std::move(handler), work = std::move(work)](Args... args) mutable {
        auto target = work.get_executor();
        asio::post(target, [handler = std::move(handler), ... args = std::move(args)]() mutable {
            std::move(handler)(std::move(args)...);
        });
        work.reset();
    };
}

// Tells stored operations apart, so a late cancellation cannot hit a later operation.
std::uint64_t nextOperationId();

constexpr std::size_t maxBuffers = 16;

template <class Buffer>
struct bufferList {
    std::array<Buffer, maxBuffers> items{};
    std::size_t count = 0;

    bufferList() = default;
    template <class Sequence>
    explicit bufferList(const Sequence& sequence) {
        for (auto it = asio::buffer_sequence_begin(sequence); it != asio::buffer_sequence_end(sequence) && count < items.size();
             ++it) {
            items[count++] = Buffer(*it);
        }
    }
};

}  // namespace detail

// A TCP connection of the stack. Movable; destroying an open connection closes it (destroy it before the
// stack's io_context). At most one read and one write may be pending at a time, as with Asio's sockets.
class tcpConn {
public:
    using executor_type = asio::any_io_executor;

    tcpConn();
    explicit tcpConn(std::shared_ptr<detail::socketState> state);
    tcpConn(tcpConn&&) noexcept;
    tcpConn& operator=(tcpConn&&) noexcept;
    ~tcpConn();

    executor_type get_executor();

    // Completes with the bytes read, or asio::error::eof once everything before the peer's FIN has been read,
    // or connection_reset after a RST (or timed_out when the peer stopped answering).
    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const MutableBufferSequence& seq) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                startRead(detail::bufferList<asio::mutable_buffer>(seq),
                          detail::eraseHandler<std::error_code, std::size_t>(std::move(handler), get_executor()), slot);
            },
            token, buffers);
    }

    // Completes once some bytes are queued for sending (waits while the send buffer is full). Works after the
    // peer's FIN; fails with broken_pipe after our own shutdownSend(), connection_reset after a RST.
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& seq) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                startWrite(detail::bufferList<asio::const_buffer>(seq),
                           detail::eraseHandler<std::error_code, std::size_t>(std::move(handler), get_executor()), slot);
            },
            token, buffers);
    }

    // Half-close: a FIN goes out after all data written so far. Reads keep working.
    void shutdownSend();
    // Full close: graceful (queued data, then FIN) unless received data was never read, which sends a RST.
    // Pending operations complete with operation_aborted.
    void close();
    // Closes like close(), then completes with base::status once the connection is done with what it was
    // given: its FIN acknowledged, or it has failed, or it made no progress for `stall`. Fails with the
    // connection's error, or "no progress delivering the last N bytes", only when written data was still
    // unacknowledged then (every byte arrived; only the end was not confirmed: success). A process that
    // ends after it, and takes the stack with it, has delivered everything that could be.
    template <class Token = asio::use_awaitable_t<>>
    auto closeAndWait(std::chrono::milliseconds stall, Token&& token = {}) {
        return asio::async_initiate<Token, void(base::status)>(
            [this, stall](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                startCloseAndWait(stall, detail::eraseHandler<base::status>(std::move(handler), get_executor()), slot);
            },
            token);
    }
    // Off (false): small writes wait while earlier data is unacknowledged (Nagle). On by default.
    void setNoDelay(bool on);
    [[nodiscard]] bool isOpen() const { return state_ != nullptr; }

    [[nodiscard]] endpoint localEndpoint() const;
    [[nodiscard]] endpoint remoteEndpoint() const;

private:
    void startRead(const detail::bufferList<asio::mutable_buffer>& buffers, detail::ioHandler handler,
                   asio::cancellation_slot slot);
    void startWrite(const detail::bufferList<asio::const_buffer>& buffers, detail::ioHandler handler,
                    asio::cancellation_slot slot);
    void startCloseAndWait(std::chrono::milliseconds stall, detail::statusHandler handler,
                           asio::cancellation_slot slot);

    std::shared_ptr<detail::socketState> state_;
};

// A listening TCP port. Destroying or closing it refuses further connections (RST) and fails pending accepts.
class tcpListener {
public:
    tcpListener();
    explicit tcpListener(std::shared_ptr<detail::listenerState> state);
    tcpListener(tcpListener&&) noexcept;
    tcpListener& operator=(tcpListener&&) noexcept;
    ~tcpListener();

    // The next established connection, as base::result<tcpConn>; fails with "listener closed" after close().
    // Several accepts may wait at once; they are served in order. Any Asio completion token; by default an
    // awaitable.
    template <class Token = asio::use_awaitable_t<>>
    auto accept(Token&& token = {}) {
        return asio::async_initiate<Token, void(base::result<tcpConn>)>(
            [this](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                startAccept(detail::eraseHandler<base::result<tcpConn>>(std::move(handler), fallbackExecutor()), slot);
            },
            token);
    }
    void close();
    [[nodiscard]] endpoint localEndpoint() const;

private:
    void startAccept(detail::connHandler handler, asio::cancellation_slot slot);
    [[nodiscard]] asio::any_io_executor fallbackExecutor() const;

    std::shared_ptr<detail::listenerState> state_;
};

class tnet {
public:
    tnet(asio::any_io_executor executor, std::weak_ptr<core> stackCore);
    ~tnet();
    tnet(const tnet&) = delete;
    tnet& operator=(const tnet&) = delete;

    // Fails with "address in use" when the port is taken, "address not local" for a foreign address.
    // Accepted connections get `options`. From another thread it waits for the stack's executor to run it.
    base::result<tcpListener> listenTcp(const ipv6Address& address, std::uint16_t port,
                                        const tcpConnOptions& options = {});

    // Completes with base::result<tcpConn>: "connection refused" on a RST, "i/o timeout" after the limit,
    // "operation canceled" when cancelled. Any Asio completion token; by default an awaitable.
    template <class Token = asio::use_awaitable_t<>>
        requires(!std::same_as<std::remove_cvref_t<Token>, tcpConnOptions>)
    auto dialTcp(const ipv6Address& address, std::uint16_t port, std::chrono::milliseconds timeLimit,
                 Token&& token = {}) {
        return dialTcp(address, port, timeLimit, tcpConnOptions{}, std::forward<Token>(token));
    }
    template <class Token = asio::use_awaitable_t<>>
    auto dialTcp(const ipv6Address& address, std::uint16_t port, std::chrono::milliseconds timeLimit,
                 const tcpConnOptions& options, Token&& token = {}) {
        return asio::async_initiate<Token, void(base::result<tcpConn>)>(
            [this](auto handler, const ipv6Address& a, std::uint16_t p, std::chrono::milliseconds limit,
                   const tcpConnOptions& o) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                startDial(a, p, limit, o, detail::eraseHandler<base::result<tcpConn>>(std::move(handler), executor_),
                          slot);
            },
            token, address, port, timeLimit, options);
    }

    // The stack's loop records its thread here, so calls from other threads can be told apart.
    void noteLoopThread();

private:
    void startDial(const ipv6Address& address, std::uint16_t port, std::chrono::milliseconds timeLimit,
                   const tcpConnOptions& options, detail::connHandler handler, asio::cancellation_slot slot);

    asio::any_io_executor executor_;
    std::weak_ptr<core> core_;
    std::atomic<std::thread::id> loopThread_{};
};

}  // namespace netstack
