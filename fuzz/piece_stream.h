// What the stream-reading fuzz targets share: the input handed out in pieces whose sizes the input
// decides, as an Asio stream, and a loop that runs a reader over it to its end.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace fuzzing {

// Piece sizes of 1 to `most` bytes that follow from a seed.
class pieceSizes {
public:
    explicit pieceSizes(std::uint8_t seed, std::size_t most = 64) : seed_(seed), most_(most) {}
    // The next piece of what is `left`.
    std::size_t next(std::size_t left) {
        seed_ = static_cast<std::uint8_t>(seed_ * 73 + 41);
        return std::min(left, seed_ % most_ + 1);
    }

private:
    std::uint8_t seed_;
    std::size_t most_;
};

// Hands out `data`, then end of file: all a read can take at once, or, given a seed, pieces of 1 to
// 64 bytes whose sizes follow from it. Completions go through the context, as a socket's do.
class pieceStream {
public:
    using executor_type = asio::io_context::executor_type;
    pieceStream(asio::io_context& io, std::span<const std::uint8_t> data, std::optional<std::uint8_t> seed = {})
        : io_(io), data_(data) {
        if (seed) pieces_.emplace(*seed);
    }
    executor_type get_executor() { return io_.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
            [this](auto handler, const Buffers& b) {
                asio::error_code ec;
                std::size_t n = 0;
                if (at_ == data_.size()) {
                    ec = asio::error::eof;
                } else {
                    n = asio::buffer_copy(b, asio::buffer(data_.data() + at_, nextPiece()));
                    at_ += n;
                }
                asio::post(io_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

private:
    std::size_t nextPiece() {
        const std::size_t left = data_.size() - at_;
        return pieces_ ? pieces_->next(left) : left;
    }

    asio::io_context& io_;
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
    std::optional<pieceSizes> pieces_;
};

// Runs `reader` on `io` until nothing is left to run; the context may have run before.
inline void runToEnd(asio::io_context& io, asio::awaitable<void> reader) {
    asio::co_spawn(io, std::move(reader), asio::detached);
    io.restart();
    io.run();
}

}  // namespace fuzzing
