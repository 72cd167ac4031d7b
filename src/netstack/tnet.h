// The network handle of the stack: TCP listeners and dials, and connections that fit Asio's stream model
// (AsyncReadStream / AsyncWriteStream), so copy code serves real sockets and tunnel connections alike.
#pragma once

#include <array>
#include "netstack/asio_config.h"
// clang-format off
#include <asio.hpp>
// clang-format on
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "netstack/types.h"

namespace netstack {

class core;
class connection;

namespace detail {

struct socketState;
struct listenerState;

using ioHandler = std::move_only_function<void(std::error_code, std::size_t)>;

// Wraps a completion handler so it can be stored until the stack completes it: keeps the handler's executor
// busy meanwhile and always completes through a post, never inline from the initiating call.
template <class Handler>
ioHandler eraseHandler(Handler handler, const asio::any_io_executor& fallback) {
    auto executor = asio::get_associated_executor(handler, fallback);
    auto work = asio::make_work_guard(executor);
    return [handler = std::move(handler), work = std::move(work)](std::error_code ec, std::size_t n) mutable {
        auto target = work.get_executor();
        asio::post(target, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        work.reset();
    };
}

constexpr std::size_t maxBuffers = 16;

}  // namespace detail

// A TCP connection of the stack. Movable; destroying an open connection closes it. All operations run on the
// stack's executor thread. At most one read and one write may be pending at a time, as with Asio's sockets.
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
                std::array<asio::mutable_buffer, detail::maxBuffers> list{};
                std::size_t count = 0;
                for (auto it = asio::buffer_sequence_begin(seq);
                     it != asio::buffer_sequence_end(seq) && count < list.size(); ++it) {
                    list[count++] = asio::mutable_buffer(*it);
                }
                auto slot = asio::get_associated_cancellation_slot(handler);
                startRead(std::span(list.data(), count), detail::eraseHandler(std::move(handler), get_executor()),
                          slot);
            },
            token, buffers);
    }

    // Completes once some bytes are queued for sending (waits while the send buffer is full). Works after the
    // peer's FIN; fails with broken_pipe after our own shutdownSend(), connection_reset after a RST.
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& seq) {
                std::array<asio::const_buffer, detail::maxBuffers> list{};
                std::size_t count = 0;
                for (auto it = asio::buffer_sequence_begin(seq);
                     it != asio::buffer_sequence_end(seq) && count < list.size(); ++it) {
                    list[count++] = asio::const_buffer(*it);
                }
                auto slot = asio::get_associated_cancellation_slot(handler);
                startWrite(std::span(list.data(), count), detail::eraseHandler(std::move(handler), get_executor()),
                           slot);
            },
            token, buffers);
    }

    // Half-close: a FIN goes out after all data written so far. Reads keep working.
    void shutdownSend();
    // Full close: graceful (queued data, then FIN) unless received data was never read, which sends a RST.
    // Pending operations complete with operation_aborted.
    void close();
    [[nodiscard]] bool isOpen() const { return state_ != nullptr; }

    [[nodiscard]] endpoint localEndpoint() const;
    [[nodiscard]] endpoint remoteEndpoint() const;

private:
    void startRead(std::span<const asio::mutable_buffer> buffers, detail::ioHandler handler,
                   asio::cancellation_slot slot);
    void startWrite(std::span<const asio::const_buffer> buffers, detail::ioHandler handler,
                    asio::cancellation_slot slot);

    std::shared_ptr<detail::socketState> state_;
};

// A listening TCP port. Destroying or closing it refuses further connections (RST) and fails a pending accept.
class tcpListener {
public:
    tcpListener();
    explicit tcpListener(std::shared_ptr<detail::listenerState> state);
    tcpListener(tcpListener&&) noexcept;
    tcpListener& operator=(tcpListener&&) noexcept;
    ~tcpListener();

    // The next established connection; fails with "listener closed" after close().
    asio::awaitable<base::result<tcpConn>> accept();
    void close();
    [[nodiscard]] endpoint localEndpoint() const;

private:
    std::shared_ptr<detail::listenerState> state_;
};

class tnet {
public:
    tnet(asio::any_io_executor executor, std::weak_ptr<core> core);
    ~tnet();
    tnet(const tnet&) = delete;
    tnet& operator=(const tnet&) = delete;

    // Fails with "address in use" when the port is taken, "address not local" for a foreign address.
    base::result<tcpListener> listenTcp(const ipv6Address& address, std::uint16_t port);
    // Fails with "connection refused" on a RST, or with "i/o timeout" after the limit.
    asio::awaitable<base::result<tcpConn>> dialTcp(const ipv6Address& address, std::uint16_t port,
                                                   std::chrono::milliseconds timeLimit);

private:
    asio::any_io_executor executor_;
    std::weak_ptr<core> core_;
};

}  // namespace netstack
