// relayStream: a relay connection whose kind is chosen at run time, plain TCP or TLS over TCP, behind
// one stream type, so that frame reading and writing, the relay loop and a node's relay connection
// are written once for both.
//
// Contract:
// - It satisfies Asio's AsyncReadStream and AsyncWriteStream: async_read_some and async_write_some
//   pass straight to the TCP socket or to the TLS stream, with their completion, errors and
//   cancellation (a TLS operation takes terminal cancellation, and a TLS stream whose write was
//   cancelled part way is no longer usable: close it).
// - It also offers readiness, as a non-blocking socket does: read_some and write_some that never
//   wait and fail with would_block, and async_wait to wait until trying again is worth it. Both
//   kinds must be non-blocking for that (a TLS stream always is once its handshake starts). A TLS
//   write_some may take bytes and still report would_block; see tlsStream.
// - Writes are not serialised here: callers that share a stream between tasks hold a lock around
//   each whole frame (base::asyncLock). One task reads.
// - A TLS stream needs its ssl::context to outlive it: the owner keeps the context alive, or hands
//   it to the stream, which then holds it until the TLS state is gone. The handshake is the owner's
//   business (tls()->async_handshake) before frames flow.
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

#include "corvane/relay/tls_stream.h"

namespace corvane {

class relayStream {
public:
    using tcpSocket = asio::ip::tcp::socket;
    using tlsStream = corvane::tlsStream;
    using executor_type = tcpSocket::executor_type;
    using lowest_layer_type = tcpSocket;
    using wait_type = tcpSocket::wait_type;
    static constexpr wait_type wait_read = tcpSocket::wait_read;
    static constexpr wait_type wait_write = tcpSocket::wait_write;

    explicit relayStream(tcpSocket socket) : stream_(std::in_place_type<tcpSocket>, std::move(socket)) {}
    explicit relayStream(tlsStream tls) : stream_(std::in_place_type<tlsStream>, std::move(tls)) {}
    // A TLS stream that keeps the settings it was made from.
    relayStream(tlsStream tls, std::shared_ptr<asio::ssl::context> settings)
        : settings_(std::move(settings)), stream_(std::in_place_type<tlsStream>, std::move(tls)) {}
    relayStream(relayStream&&) = default;
    // The old TLS state goes before the settings it was made from.
    relayStream& operator=(relayStream&& other) noexcept {
        stream_ = std::move(other.stream_);
        settings_ = std::move(other.settings_);
        return *this;
    }

    executor_type get_executor() { return socket().get_executor(); }

    // The TCP socket underneath, for addresses, options and close.
    [[nodiscard]] tcpSocket& socket() {
        if (auto* s = std::get_if<tcpSocket>(&stream_)) return *s;
        return std::get<tlsStream>(stream_).next_layer();
    }
    [[nodiscard]] const tcpSocket& socket() const {
        if (auto* s = std::get_if<tcpSocket>(&stream_)) return *s;
        return std::get<tlsStream>(stream_).next_layer();
    }
    [[nodiscard]] tcpSocket& lowest_layer() { return socket(); }
    // The socket when the connection is plain TCP, else nullptr: lets hot paths use the socket's
    // readiness and non-blocking calls directly.
    [[nodiscard]] tcpSocket* plain() { return std::get_if<tcpSocket>(&stream_); }
    // The TLS stream when the connection is TLS, else nullptr.
    [[nodiscard]] tlsStream* tls() { return std::get_if<tlsStream>(&stream_); }

    // Closes the socket (no TLS close_notify); pending operations end with operation_aborted.
    void close(asio::error_code& ec) { socket().close(ec); }

    void non_blocking(bool on, asio::error_code& ec) {
        if (auto* s = plain()) return s->non_blocking(on, ec);
        tls()->non_blocking(on, ec);
    }
    std::size_t read_some(const asio::mutable_buffer& b, asio::error_code& ec) {
        if (auto* s = plain()) return s->read_some(b, ec);
        return tls()->read_some(b, ec);
    }
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, asio::error_code& ec) {
        if (auto* s = plain()) return s->write_some(buffers, ec);
        return tls()->write_some(buffers, ec);
    }
    template <class Token>
    auto async_wait(wait_type w, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code)>(
            [this](auto handler, wait_type w) {
                if (auto* s = plain()) return s->async_wait(w, std::move(handler));
                tls()->async_wait(w, std::move(handler));
            },
            token, w);
    }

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
    std::shared_ptr<asio::ssl::context> settings_;  // declared first: outlives the stream
    std::variant<tcpSocket, tlsStream> stream_;
};

}  // namespace corvane
