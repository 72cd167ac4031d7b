// Reads relay frames from arbitrary bytes, handed out in pieces whose sizes the input also decides,
// with readFrame and with the batched reader, and checks that both frame the input the same way.
#include <asio.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "corvane/relay/frame.h"
#include "corvane/relay/frame_reader.h"

namespace {

// Hands out the input in pieces of 1 to 64 bytes, sizes taken from the first input byte onwards.
class pieceStream {
public:
    using executor_type = asio::io_context::executor_type;
    pieceStream(asio::io_context& io, std::span<const std::uint8_t> data, std::uint8_t seed)
        : io_(io), data_(data), seed_(seed) {}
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
                    seed_ = static_cast<std::uint8_t>(seed_ * 73 + 41);
                    std::size_t piece = std::min<std::size_t>(data_.size() - at_, seed_ % 64 + 1);
                    n = asio::buffer_copy(b, asio::buffer(data_.data() + at_, piece));
                    at_ += n;
                }
                asio::post(io_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
            },
            token, buffers);
    }

private:
    asio::io_context& io_;
    std::span<const std::uint8_t> data_;
    std::size_t at_ = 0;
    std::uint8_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    asio::io_context io;
    pieceStream s(io, input, data[0]);
    std::size_t consumed = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                auto f = co_await corvane::readFrame(s);
                if (!f) co_return;
                consumed += corvane::frameHeaderSize + f->payload.size();
                if (consumed > input.size()) std::abort();
            }
        },
        asio::detached);
    io.run();
    // Every byte up to the last whole frame was read as frames.
    if (consumed != corvane::wholeFramesLength(input)) std::abort();

    // The batched reader over the same pieces hands out the same bytes, in whole frames only.
    pieceStream again(io, input, data[0]);
    corvane::frameBufferPool pool;
    std::size_t batched = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            corvane::frameReader<pieceStream> reader(again, pool);
            for (;;) {
                auto frames = co_await reader.next();
                if (!frames) co_return;
                if (corvane::wholeFramesLength(*frames) != frames->size()) std::abort();
                if (!std::equal(frames->begin(), frames->end(), input.begin() + static_cast<std::ptrdiff_t>(batched)))
                    std::abort();
                batched += frames->size();
                reader.consume(frames->size());
            }
        },
        asio::detached);
    io.restart();
    io.run();
    if (batched != consumed) std::abort();
    return 0;
}
