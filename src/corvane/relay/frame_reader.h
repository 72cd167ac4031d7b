// Batched frame reading for the relay: reads as many bytes as the socket has into a pooled buffer
// and hands back every whole frame at once, so a busy sender costs one read call per batch rather
// than two per frame. The buffer goes back to the pool whenever the socket runs dry, so an idle
// client holds no buffer at all (only the bytes of a short frame it stopped in the middle of).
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

// Large read buffers shared by all connections of one io_context; only a client that has bytes
// waiting holds one.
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

// Socket: an Asio stream socket (TCP, or a local socket in tests), switched to non-blocking mode.
template <class Socket>
class frameReader {
public:
    frameReader(Socket& socket, frameBufferPool& pool) : socket_(socket), pool_(pool) {}
    ~frameReader() { pool_.give(std::move(buf_)); }
    frameReader(const frameReader&) = delete;
    frameReader& operator=(const frameReader&) = delete;

    // Waits until at least one whole frame is buffered and returns all buffered whole frames, which
    // stay valid and writable until consume(). Ends with the stream's error: eof when the stream
    // ended between frames, unexpectedEnd() when it ended inside one.
    asio::awaitable<base::result<std::span<std::uint8_t>>> next() {
        using asio::experimental::as_tuple;
        for (;;) {
            if (std::size_t n = wholeFramesLength(buffered()); n > 0) co_return buffered().first(n);
            if (!buf_) takeBuffer();
            if (begin_ > 0) compact();  // only an unfinished frame is left: move it to the front
            asio::error_code ec;
            std::size_t got = socket_.read_some(asio::buffer(buf_.get() + end_, frameBufferPool::bufferSize - end_), ec);
            end_ += got;
            if (!ec) continue;
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                if (end_ - begin_ <= maxStash) putBufferBack();
                auto [wec] = co_await socket_.async_wait(Socket::wait_read, as_tuple(asio::use_awaitable));
                if (wec) co_return base::fail(wec);
                continue;
            }
            if (ec == asio::error::eof && end_ > begin_) co_return base::fail(unexpectedEnd());
            co_return base::fail(ec);
        }
    }

    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }

private:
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

    // Above this many bytes of an unfinished frame the buffer is kept while waiting, so a client that
    // trickles a large frame byte by byte cannot make every wake-up copy the whole frame.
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

    Socket& socket_;
    frameBufferPool& pool_;
    frameBufferPool::buffer buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::vector<std::uint8_t> stash_;
};

}  // namespace corvane
