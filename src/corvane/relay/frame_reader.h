// Batched frame reading for the relay: reads as many bytes as the stream has into a pooled buffer and
// hands back every whole frame at once, so a busy sender costs one read call per batch rather than
// two per frame. An idle connection holds no large buffer, only the bytes of a short frame it stopped
// in the middle of.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "corvane/relay/frame.h"

namespace corvane {

// Large read buffers shared by all connections of one io_context; only a connection that is reading
// a batch holds one.
class frameBufferPool {
public:
    static constexpr std::size_t bufferSize = 96 * 1024;
    static_assert(bufferSize > maxFrameSize);
    using buffer = std::unique_ptr<std::uint8_t[]>;

    buffer take() {
        if (free_.empty()) return buffer(new std::uint8_t[bufferSize]);
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
    }
    void give(buffer b) {
        if (b && free_.size() < keep) free_.push_back(std::move(b));
    }

private:
    static constexpr std::size_t keep = 16;
    std::vector<buffer> free_;
};

// Walks the whole frames at the front of a byte span.
[[nodiscard]] inline std::size_t wholeFramesLength(std::span<const std::uint8_t> bytes) {
    std::size_t at = 0;
    while (bytes.size() - at >= frameHeaderSize) {
        std::size_t size = frameHeaderSize + base::loadBe16(bytes.data() + at + frameLengthOffset);
        if (bytes.size() - at < size) break;
        at += size;
    }
    return at;
}

// A stream socket (TCP, or a local socket in tests) whose readiness can be awaited without a buffer.
template <class Stream>
concept readinessStream = requires(Stream& s, asio::error_code& ec) {
    Stream::wait_read;
    s.non_blocking(true, ec);
    s.read_some(asio::mutable_buffer(), ec);
};

// Stream: any AsyncReadStream. A socket (readinessStream) must be in non-blocking mode; it is read
// with non-blocking calls while it has bytes, and only its readiness is awaited when it runs dry, so
// the buffer goes back to the pool meanwhile. Any other stream (TLS, relayStream, trackedConn) is
// read with async_read_some: a small read into the connection's own few bytes while nothing is under
// way, the pooled buffer once a frame needs more room.
template <class Stream>
class frameReader {
public:
    frameReader(Stream& stream, frameBufferPool& pool) : stream_(stream), pool_(pool) {}
    ~frameReader() { pool_.give(std::move(buf_)); }
    frameReader(const frameReader&) = delete;
    frameReader& operator=(const frameReader&) = delete;

    // Waits until at least one whole frame is buffered and returns all buffered whole frames, which
    // stay valid and writable until consume(). Ends with the stream's error: eof when the stream
    // ended between frames, unexpectedEnd() when it ended inside one.
    asio::awaitable<base::result<std::span<std::uint8_t>>> next() {
        for (;;) {
            if (std::size_t n = wholeFramesLength(buffered()); n > 0) co_return buffered().first(n);
            asio::error_code ec;
            if constexpr (readinessStream<Stream>) {
                ec = co_await readFromSocket();
            } else {
                ec = co_await readFromStream();
            }
            if (!ec) continue;
            if (ec == asio::error::eof && !buffered().empty()) co_return base::fail(unexpectedEnd());
            co_return base::fail(ec);
        }
    }

    void consume(std::size_t n) {
        if (!buf_) {
            stash_.erase(stash_.begin(), stash_.begin() + static_cast<std::ptrdiff_t>(n));
            return;
        }
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
        // Without readiness the next read may wait long; wait without the large buffer.
        if constexpr (!readinessStream<Stream>) {
            if (end_ - begin_ <= maxStash) putBufferBack();
        }
    }

private:
    using tuple = asio::experimental::as_tuple_t<asio::use_awaitable_t<>>;

    // Reads what the socket has without waiting; waits for readiness only when it has nothing.
    asio::awaitable<asio::error_code> readFromSocket() {
        if (!buf_) takeBuffer();
        if (begin_ > 0) compact();  // only an unfinished frame is left: move it to the front
        asio::error_code ec;
        end_ += stream_.read_some(asio::buffer(buf_.get() + end_, frameBufferPool::bufferSize - end_), ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        if (end_ - begin_ <= maxStash) putBufferBack();
        auto [wec] = co_await stream_.async_wait(Stream::wait_read, tuple());
        co_return wec;
    }

    asio::awaitable<asio::error_code> readFromStream() {
        if (!buf_ && stash_.size() < maxStash) {
            std::size_t had = stash_.size();
            stash_.resize(maxStash);
            auto [ec, n] = co_await stream_.async_read_some(asio::buffer(stash_.data() + had, maxStash - had), tuple());
            stash_.resize(had + n);
            co_return ec;
        }
        if (!buf_) takeBuffer();
        if (begin_ > 0) compact();
        auto [ec, n] = co_await stream_.async_read_some(
            asio::buffer(buf_.get() + end_, frameBufferPool::bufferSize - end_), tuple());
        end_ += n;
        co_return ec;
    }

    std::span<std::uint8_t> buffered() {
        if (!buf_) return std::span<std::uint8_t>(stash_);
        return std::span(buf_.get() + begin_, end_ - begin_);
    }

    void takeBuffer() {
        buf_ = pool_.take();
        if (!stash_.empty()) std::memcpy(buf_.get(), stash_.data(), stash_.size());
        begin_ = 0;
        end_ = stash_.size();
        stash_ = {};
    }

    // At most this many bytes of an unfinished frame are kept without the large buffer while waiting,
    // so a client that trickles a large frame byte by byte cannot make every wake-up copy the whole frame.
    static constexpr std::size_t maxStash = 4096;

    // Keeps only the bytes of an unfinished frame, in a buffer of their own size.
    void putBufferBack() {
        stash_.assign(buf_.get() + begin_, buf_.get() + end_);
        begin_ = end_ = 0;
        pool_.give(std::move(buf_));
    }

    void compact() {
        std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }

    Stream& stream_;
    frameBufferPool& pool_;
    frameBufferPool::buffer buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::vector<std::uint8_t> stash_;
};

}  // namespace corvane
