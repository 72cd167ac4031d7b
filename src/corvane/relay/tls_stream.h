// tlsStream: TLS over a TCP socket, on the non-blocking socket. OpenSSL runs the handshake; the
// records after it (TLS 1.3 with an AES-GCM or ChaCha20-Poly1305 suite) are ours: read as many per
// system call as the socket holds and opened straight into the reader's buffer, and a write seals up
// to writeChunk bytes straight from the caller's buffer into full records that leave in one send, so
// a busy relay pays one cipher pass per byte and one system call per batch. Idle, it keeps no buffer
// but OpenSSL's connection state.
//
// Contract:
// - The socket is non-blocking from the handshake on. A client stream is made unconnected and
//   connected through next_layer(); a server stream is made from an accepted socket.
// - Readiness, as the frame reader and the node's writer use it: read_some() and write_some() never
//   wait; they fail with would_block when they can do nothing now. async_wait(wait_read) completes
//   once read_some() may have something (at once when OpenSSL still holds records), and
//   async_wait(wait_write) once every sealed record has gone to the socket.
// - write_some() takes plaintext only when no sealed record is waiting for the socket. It may take
//   plaintext and still report would_block: the records are sealed but not all sent, and the caller
//   must await async_wait(wait_write) (or write again) before it counts them as gone.
// - async_read_some and async_write_some work as Asio's, so asio::async_read/async_write compose
//   over them; async_write_some completes once its records have all reached the socket.
// - One reader and one writer may be under way at once, on the stream's one thread. Operations take
//   terminal cancellation; a cancelled write or handshake leaves the stream unusable: close it.
// - The settings (asio::ssl::context) must outlive the stream. The stream takes the settings' key
//   log for the traffic secrets; settings that already log keys elsewhere leave every record to
//   OpenSSL (slower, same behaviour). Once the handshake is done, OpenSSL is not asked to read or
//   write on native_handle(): it no longer knows the records.
// - A peer's key update is followed, and answered when it asks; a record that does not open, an
//   alert other than close_notify, or any other message after the handshake ends the stream.
// - close() of the socket ends pending operations with operation_aborted; no close_notify is sent.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/ssl.hpp>
// clang-format on

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

namespace corvane {

struct tlsRecords;

class tlsStream {
public:
    using socketType = asio::ip::tcp::socket;
    using executor_type = socketType::executor_type;
    using lowest_layer_type = socketType;
    using wait_type = socketType::wait_type;
    static constexpr wait_type wait_read = socketType::wait_read;
    static constexpr wait_type wait_write = socketType::wait_write;

    // Plaintext sealed by one write at most.
    static constexpr std::size_t writeChunk = 128 * 1024;

    tlsStream(socketType socket, asio::ssl::context& settings);
    tlsStream(const executor_type& executor, asio::ssl::context& settings);
    tlsStream(tlsStream&&) noexcept;
    tlsStream& operator=(tlsStream&&) noexcept;
    ~tlsStream();

    [[nodiscard]] SSL* native_handle();
    [[nodiscard]] socketType& next_layer();
    [[nodiscard]] const socketType& next_layer() const;
    [[nodiscard]] socketType& lowest_layer() { return next_layer(); }
    [[nodiscard]] executor_type get_executor() { return next_layer().get_executor(); }

    // Takes records keyed elsewhere, as if a handshake had just ended with them, so the record layer
    // can be driven without one (the record fuzz target does). The socket must be open; it is made
    // non-blocking. Not for a stream that has begun a handshake.
    void useRecords(tlsRecords records);

    // Bytes of sealed records that wait for the socket.
    [[nodiscard]] std::size_t unsent() const;

    // The socket is always non-blocking once the handshake starts; asking for that is accepted.
    void non_blocking(bool on, asio::error_code& ec);

    // Plaintext that has arrived, without waiting: would_block when none can be had now, eof when
    // the peer closed, the TLS or socket error otherwise.
    std::size_t read_some(const asio::mutable_buffer& b, asio::error_code& ec);

    // Seals plaintext from `buffers` (at most writeChunk bytes) and sends what the socket takes now.
    template <class ConstBufferSequence>
    std::size_t write_some(const ConstBufferSequence& buffers, asio::error_code& ec) {
        if (!flushQueued(ec)) {
            if (!ec) ec = asio::error::would_block;
            return 0;
        }
        auto first = firstNonEmpty(buffers);
        if (first.size() >= writeChunk || first.size() == asio::buffer_size(buffers))
            return sealAndSend({static_cast<const std::uint8_t*>(first.data()), std::min(first.size(), writeChunk)}, ec);
        return sealAndSend(gather(buffers), ec);
    }

    template <class Token>
    auto async_wait(wait_type w, Token&& token) {
        return asio::async_compose<Token, void(asio::error_code)>(waitOp{this, w}, token, next_layer());
    }

    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type role, Token&& token) {
        return asio::async_compose<Token, void(asio::error_code)>(handshakeOp{this, role, {}}, token, next_layer());
    }
    // The same with OpenSSL's handshake work (key exchange, signature, certificate callback) on
    // `work`, another thread's executor, so the stream's own thread stays free; sending and waiting
    // stay on the stream's thread.
    template <class Token>
    auto async_handshake(asio::ssl::stream_base::handshake_type role, asio::any_io_executor work, Token&& token) {
        return asio::async_compose<Token, void(asio::error_code)>(handshakeOp{this, role, std::move(work)}, token,
                                                                  next_layer());
    }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        return asio::async_compose<Token, void(asio::error_code, std::size_t)>(
            readOp{this, firstNonEmpty(buffers)}, token, next_layer());
    }

    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return asio::async_compose<Token, void(asio::error_code, std::size_t)>(
            writeOp<ConstBufferSequence>{this, buffers}, token, next_layer());
    }

private:
    struct state;
    enum class step { done, wantRead, failed };

    // Non-template steps, in the .cpp.
    [[nodiscard]] bool readWantsSocket() const;
    // Plaintext from our own records into `into`, as read_some gives it.
    std::size_t readRecords(std::span<std::uint8_t> into);
    // Once the handshake is over: takes the records over from OpenSSL when the suite allows.
    void startRecords();
    std::size_t sealAndSend(std::span<const std::uint8_t> plain, asio::error_code& ec);
    // Sends queued records; true when none is left. False with ec clear: the socket is full.
    bool flushQueued(asio::error_code& ec);
    asio::error_code prepareHandshake(asio::ssl::stream_base::handshake_type role);
    step handshakeStep(asio::error_code& ec);
    // A step whose outcome waits in the state until stepOutcome() takes it on the stream's thread.
    void stepHere();
    step stepOutcome(asio::error_code& ec);
    std::span<std::uint8_t> stage(std::size_t n);

    template <class Buffers>
    static auto firstNonEmpty(const Buffers& buffers) {
        using buffer = std::decay_t<decltype(*asio::buffer_sequence_begin(buffers))>;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
            if (asio::buffer_size(*it) > 0) return buffer(*it);
        return buffer();
    }

    // Up to writeChunk bytes of the sequence, copied into one buffer so they make whole records.
    template <class Buffers>
    std::span<const std::uint8_t> gather(const Buffers& buffers) {
        auto out = stage(std::min(asio::buffer_size(buffers), writeChunk));
        std::size_t at = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && at < out.size(); ++it)
            at += asio::buffer_copy(asio::buffer(out.data() + at, out.size() - at), asio::const_buffer(*it));
        return out;
    }

    // An operation that completes without waiting still completes through its executor.
    template <class Self>
    static void finishLater(Self& self) {
        auto ex = asio::get_associated_executor(self);
        asio::post(ex, std::move(self));
    }

    struct waitOp {
        tlsStream* s;
        wait_type w;
        bool waited = false, finishing = false;
        asio::error_code result{};
        template <class Self>
        void operator()(Self& self, asio::error_code ec = {}) {
            if (finishing) return self.complete(result);
            if (waited && ec) return self.complete(ec);
            bool ready = w == wait_write ? s->flushQueued(result) || result : waited || !s->readWantsSocket();
            if (!ready) {
                waited = true;
                return s->next_layer().async_wait(w, std::move(self));
            }
            if (waited) return self.complete(result);
            finishing = true;
            finishLater(self);
        }
    };

    // What a read and a write share around their one try at the stream: a try that would block
    // waits for the socket and tries again; any other outcome completes, through the executor when
    // the operation never waited. A failed or cancelled wait ends the operation with its error.
    struct transferTail {
        bool waited = false, finishing = false;
        asio::error_code result{};
        std::size_t n = 0;

        // On every entry, before the try: true when the operation has completed instead.
        template <class Self>
        bool ended(Self& self, const asio::error_code& ec) {
            if (finishing) {
                self.complete(result, n);
                return true;
            }
            if (waited && ec) {
                self.complete(ec, n);
                return true;
            }
            return false;
        }

        // After the try. `self` holds this tail: nothing of it is touched once `self` moves.
        template <class Self>
        void afterTry(Self& self, tlsStream* s, wait_type w) {
            if (result == asio::error::would_block) {
                waited = true;
                return s->next_layer().async_wait(w, std::move(self));
            }
            if (waited) return self.complete(result, n);
            finishing = true;
            finishLater(self);
        }
    };

    struct readOp {
        tlsStream* s;
        asio::mutable_buffer b;
        transferTail tail{};
        template <class Self>
        void operator()(Self& self, asio::error_code ec = {}) {
            if (tail.ended(self, ec)) return;
            if (b.size() > 0) tail.n = s->read_some(b, tail.result);
            tail.afterTry(self, s, wait_read);
        }
    };

    template <class Buffers>
    struct writeOp {
        tlsStream* s;
        Buffers buffers;
        transferTail tail{};
        template <class Self>
        void operator()(Self& self, asio::error_code ec = {}) {
            if (tail.ended(self, ec)) return;
            if (tail.n == 0 && asio::buffer_size(buffers) > 0) {
                tail.n = s->write_some(buffers, tail.result);
            } else if (!s->flushQueued(tail.result) && !tail.result) {
                tail.result = asio::error::would_block;
            }
            tail.afterTry(self, s, wait_write);
        }
    };

    struct handshakeOp {
        tlsStream* s;
        asio::ssl::stream_base::handshake_type role;
        asio::any_io_executor work;  // where OpenSSL's steps run; none: on the stream's own thread
        enum class phase { start, stepping, flushing, reading, finishing } at = phase::start;
        bool waited = false;
        step last = step::failed;
        asio::error_code result{};

        template <class Self>
        void operator()(Self& self, asio::error_code ec = {}) {
            switch (at) {
                case phase::finishing:
                    return self.complete(result);
                case phase::start:
                    if ((result = s->prepareHandshake(role))) break;
                    if (work) return stepAway(self);
                    last = s->handshakeStep(result);
                    break;
                case phase::reading:
                    if (ec) return self.complete(ec);
                    if (work) return stepAway(self);
                    last = s->handshakeStep(result);
                    break;
                case phase::stepping:  // back from the worker
                    last = s->stepOutcome(result);
                    if (self.get_cancellation_state().cancelled() != asio::cancellation_type::none)
                        return self.complete(asio::error::operation_aborted);
                    break;
                case phase::flushing:
                    if (ec) return self.complete(ec);
                    break;
            }
            // What the last step sealed goes out before we wait for the peer or finish; a failed
            // step's alert goes only if the socket takes it now.
            asio::error_code fec;
            if (!s->flushQueued(fec) && !fec && !result) {
                at = phase::flushing;
                waited = true;
                return s->next_layer().async_wait(wait_write, std::move(self));
            }
            if (!result) result = fec;
            if (!result && last == step::wantRead) {
                at = phase::reading;
                waited = true;
                return s->next_layer().async_wait(wait_read, std::move(self));
            }
            if (!result && last != step::done) result = asio::error::broken_pipe;
            if (!result) s->startRecords();
            if (waited) return self.complete(result);
            at = phase::finishing;
            finishLater(self);
        }

        // One step on the worker, then back here. Nothing else touches the stream meanwhile: the
        // operation stays pending until the step is back, even when cancelled.
        template <class Self>
        void stepAway(Self& self) {
            at = phase::stepping;
            waited = true;
            auto worker = work;  // `self` holds this operation: nothing of it is read once it moves
            asio::post(worker, [stream = s, self = std::move(self)]() mutable {
                stream->stepHere();
                asio::post(std::move(self));
            });
        }
    };

    std::unique_ptr<state> state_;
};

}  // namespace corvane
