// The login packet: a 16-bit big-endian length n (1 to 4096) and n bytes. Only the node's login
// record travels in one; the rest of the login is raw bytes of fixed length.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane {

inline constexpr std::size_t maxPacket = 4096;
inline constexpr std::size_t packetHeaderSize = 2;

// The body length that the two header bytes announce; "invalid packet" for 0 or more than 4096.
[[nodiscard]] base::result<std::size_t> packetLength(std::span<const std::uint8_t, packetHeaderSize> header);

// Header and body as one buffer; "packet too large" for a body of more than 4096 bytes.
[[nodiscard]] base::result<std::vector<std::uint8_t>> encodePacket(std::span<const std::uint8_t> body);

// Writes the packet with a single write; "packet too large" writes nothing, stream errors pass on.
template <class AsyncWriteStream>
asio::awaitable<base::status> writePacket(AsyncWriteStream& w, std::span<const std::uint8_t> b) {
    auto buf = encodePacket(b);
    if (!buf) co_return std::unexpected(std::move(buf.error()));
    auto [ec, n] = co_await asio::async_write(w, asio::buffer(*buf), asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return base::fail(ec);
    co_return base::status{};
}

// Reads one packet into a fresh buffer; the stream's error, or "invalid packet" for a bad length.
template <class AsyncReadStream>
asio::awaitable<base::result<std::vector<std::uint8_t>>> readPacket(AsyncReadStream& r) {
    using asio::experimental::as_tuple;
    std::array<std::uint8_t, packetHeaderSize> head;
    auto [ec, got] = co_await asio::async_read(r, asio::buffer(head), as_tuple(asio::use_awaitable));
    (void)got;
    if (ec) co_return base::fail(ec);
    auto n = packetLength(head);
    if (!n) co_return std::unexpected(std::move(n.error()));
    std::vector<std::uint8_t> body(*n);
    auto [bec, bn] = co_await asio::async_read(r, asio::buffer(body), as_tuple(asio::use_awaitable));
    (void)bn;
    if (bec) co_return base::fail(bec);
    co_return body;
}

}  // namespace corvane
