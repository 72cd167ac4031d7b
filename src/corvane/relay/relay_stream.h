// relayStream: a relay connection whose kind is chosen at run time, plain TCP or TLS over TCP, behind
// one stream type, so that frame reading and writing, the relay loop and a node's relay connection
// are written once for both.
//
// Contract:
// - It satisfies Asio's AsyncReadStream and AsyncWriteStream: async_read_some and async_write_some
//   pass straight to the TCP socket or to the TLS stream, with their completion, errors and
//   cancellation (a TLS operation supports terminal and partial cancellation only, and a TLS stream
//   whose operation was cancelled part way is no longer usable: close it).
// - Writes are not serialised here: callers that share a stream between tasks hold a lock around
//   each whole frame (base::asyncLock). One task reads.
// - A TLS stream needs its ssl::context to outlive it; the handshake is the owner's business
//   (tls()->async_handshake) before frames flow.
// - It owns the connection: destroying it closes the socket. It must not be moved while an operation
//   is pending (operations refer to it), so long-lived holders keep it in place (for example inside
//   a trackedConn held by a shared_ptr).
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/ssl.hpp>
// clang-format on

#include <memory>
#include <utility>
#include <variant>

namespace corvane {

class relayStream {
public:
    using tcpSocket = asio::ip::tcp::socket;
    using tlsStream = asio::ssl::stream<tcpSocket>;
    using executor_type = tcpSocket::executor_type;
    using lowest_layer_type = tcpSocket;

    explicit relayStream(tcpSocket socket) : stream_(std::in_place_type<tcpSocket>, std::move(socket)) {}
    explicit relayStream(tlsStream tls) : stream_(std::make_unique<tlsStream>(std::move(tls))) {}
    relayStream(relayStream&&) = default;
    relayStream& operator=(relayStream&&) = default;

    executor_type get_executor() { return socket().get_executor(); }

    // The TCP socket underneath, for addresses, options and close.
    [[nodiscard]] tcpSocket& socket() {
        if (auto* s = std::get_if<tcpSocket>(&stream_)) return *s;
        return std::get<tlsPtr>(stream_)->next_layer();
    }
    [[nodiscard]] const tcpSocket& socket() const {
        if (auto* s = std::get_if<tcpSocket>(&stream_)) return *s;
        return std::get<tlsPtr>(stream_)->next_layer();
    }
    [[nodiscard]] tcpSocket& lowest_layer() { return socket(); }
    // The socket when the connection is plain TCP, else nullptr: lets hot paths use the socket's
    // readiness and non-blocking calls directly.
    [[nodiscard]] tcpSocket* plain() { return std::get_if<tcpSocket>(&stream_); }
    // The TLS stream when the connection is TLS, else nullptr.
    [[nodiscard]] tlsStream* tls() {
        auto* p = std::get_if<tlsPtr>(&stream_);
        return p ? p->get() : nullptr;
    }

    // Closes the socket (no TLS close_notify); pending operations end with operation_aborted.
    void close(asio::error_code& ec) { socket().close(ec); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (auto* s = plain()) return s->async_read_some(b, std::move(handler));
                tls()->async_read_some(b, std::move(handler));
            },
            token, buffers);
    }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                if (auto* s = plain()) return s->async_write_some(b, std::move(handler));
                tls()->async_write_some(b, std::move(handler));
            },
            token, buffers);
    }

private:
    // The TLS state is large and most relays are plain: it lives apart.
    using tlsPtr = std::unique_ptr<tlsStream>;
    std::variant<tcpSocket, tlsPtr> stream_;
};

}  // namespace corvane
