// Relay frames: the 35-byte header (type, key, big-endian length) and payload, and the two
// operations that write and read one frame on any Asio byte stream.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "corvane/identity/key.h"

namespace corvane {

inline constexpr std::size_t frameTypeOffset = 0;
inline constexpr std::size_t frameKeyOffset = 1;
inline constexpr std::size_t frameLengthOffset = frameKeyOffset + 32;
inline constexpr std::size_t frameHeaderSize = frameLengthOffset + 2;
inline constexpr std::size_t maxFramePayload = 65535;
inline constexpr std::size_t maxFrameSize = frameHeaderSize + maxFramePayload;

// Frame types that nodes act on; any other value is still a valid frame and is forwarded.
inline constexpr std::uint8_t frameData = 1;
inline constexpr std::uint8_t frameMeow = 2;
inline constexpr std::uint8_t frameMeowed = 3;
inline constexpr std::uint8_t frameCallMe = 4;

struct frameHeader {
    std::uint8_t type = 0;
    key peer;
    std::uint16_t length = 0;

    [[nodiscard]] static frameHeader parse(std::span<const std::uint8_t, frameHeaderSize> bytes);
    void emit(std::span<std::uint8_t, frameHeaderSize> out) const;
};

struct frame {
    std::uint8_t type = 0;
    key peer;
    std::vector<std::uint8_t> payload;
};

// The whole frame as one buffer; "frame too large" when the payload exceeds 65,535 bytes.
[[nodiscard]] base::result<std::vector<std::uint8_t>> encodeFrame(std::uint8_t type, const key& peer,
                                                                  std::span<const std::uint8_t> payload);

// The error readFrame returns when a stream ends inside a frame (as opposed to between frames).
[[nodiscard]] base::error unexpectedEnd();

// Writes one frame with a single write operation on the stream; the stream's error is passed on.
// Callers sharing a stream serialise their calls so frames never interleave.
template <class AsyncWriteStream>
asio::awaitable<base::status> writeFrame(AsyncWriteStream& w, std::uint8_t type, const key& peer,
                                         std::span<const std::uint8_t> payload) {
    auto buf = encodeFrame(type, peer, payload);
    if (!buf) co_return std::unexpected(std::move(buf.error()));
    // The whole frame is offered in each write call (Asio's default would cut it at 64 KiB); the stream
    // may still take it in parts, which the loop finishes.
    auto wholeRest = [](const asio::error_code& ec, std::size_t) -> std::size_t { return ec ? 0 : maxFrameSize; };
    auto [ec, n] = co_await asio::async_write(w, asio::buffer(*buf), wholeRest,
                                              asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return base::fail(ec);
    co_return base::status{};
}

// Reads one frame; the payload is a fresh buffer. An end of stream before the first byte gives the
// stream's end-of-file error, an end inside the frame gives unexpectedEnd(). After any error the
// stream's position is lost and the caller stops reading it.
template <class AsyncReadStream>
asio::awaitable<base::result<frame>> readFrame(AsyncReadStream& r) {
    using asio::experimental::as_tuple;
    std::array<std::uint8_t, frameHeaderSize> head;
    auto [ec, n] = co_await asio::async_read(r, asio::buffer(head), as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(ec == asio::error::eof && n > 0 ? unexpectedEnd() : base::error(ec));
    if (n != head.size()) co_return base::fail(unexpectedEnd());
    auto h = frameHeader::parse(head);
    frame f{h.type, h.peer, std::vector<std::uint8_t>(h.length)};
    if (h.length == 0) co_return f;
    auto [pec, pn] = co_await asio::async_read(r, asio::buffer(f.payload), as_tuple(asio::use_awaitable));
    if (pec) co_return base::fail(pec == asio::error::eof && pn > 0 ? unexpectedEnd() : base::error(pec));
    if (pn != f.payload.size()) co_return base::fail(unexpectedEnd());
    co_return f;
}

}  // namespace corvane
