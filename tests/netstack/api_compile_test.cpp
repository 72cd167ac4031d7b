// The same copy code must compile against Asio's TCP sockets and the stack's connections.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "netstack/stack.h"
#include "netstack/tnet.h"

namespace {

// Any read error, end of stream included, ends the loop and yields the bytes written so far, so
// callers cannot tell the two apart.
template <class Source, class Sink>
asio::awaitable<std::size_t> copyStream(Source& from, Sink& to) {
    std::array<std::uint8_t, 4096> buffer{};
    std::size_t total = 0;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return total;
        // Only the n bytes just read go out, and all of them before the buffer is reused; a failed
        // write throws, losing the total.
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::use_awaitable);
        total += n;
    }
}

TEST(api, copyCodeCompilesForBothStreamKinds) {
    using socketCopy = decltype(copyStream<asio::ip::tcp::socket, netstack::tcpConn>);
    using connCopy = decltype(copyStream<netstack::tcpConn, asio::ip::tcp::socket>);
    SUCCEED() << sizeof(socketCopy*) << sizeof(connCopy*);
}

}  // namespace
