// Copying one direction of a carried connection: from any Asio read stream to any Asio write stream
// (tunnel connections, sockets, standard input and output), through one buffer made once per copy.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
// clang-format on
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace corvane {

// Large enough that a fast path needs few loop turns per megabyte, small enough for thousands of
// carried connections.
inline constexpr std::size_t copyBufferSize = 128 * 1024;

// How a copy ended.
enum class copyEnd {
    endOfInput,  // the source reached its end
    readFailed,
    writeFailed,
};

struct copyResult {
    copyEnd end = copyEnd::endOfInput;
    std::error_code error;   // empty at the end of input
    std::uint64_t bytes = 0;  // delivered to the destination
};

// A buffer for one copy, made once and reused for every chunk.
class copyBuffer {
public:
    explicit copyBuffer(std::size_t size = copyBufferSize) : data_(new std::uint8_t[size]), size_(size) {}
    [[nodiscard]] std::span<std::uint8_t> span() { return {data_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_;
};

// Reads from `from` and writes every byte read to `to`, in order, until the source ends or a read or
// write fails. Bytes read before a failing read are still written.
template <class From, class To>
asio::awaitable<copyResult> copyStream(From& from, To& to, std::span<std::uint8_t> buffer) {
    using asio::experimental::as_tuple;
    copyResult result;
    for (;;) {
        auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                      as_tuple(asio::use_awaitable));
        if (n > 0) {
            auto [wec, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                             as_tuple(asio::use_awaitable));
            result.bytes += written;
            if (wec) {
                result.end = copyEnd::writeFailed;
                result.error = wec;
                co_return result;
            }
        }
        if (rec == asio::error::eof) co_return result;
        if (rec) {
            result.end = copyEnd::readFailed;
            result.error = rec;
            co_return result;
        }
    }
}

}  // namespace corvane
