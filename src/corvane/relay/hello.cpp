// The relay side of the plain hello.
#include "corvane/relay/hello.h"

#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <optional>

namespace corvane {

namespace {

constexpr std::chrono::seconds helloTimeout{10};

// What of the hello has arrived already: almost every node sends it at once, and taking it without
// waiting spares the connection a deadline watchdog. Needs the socket in non-blocking mode, which the
// relay keeps it in from here on.
std::size_t helloArrived(trackedConn& c, key& k) {
    auto* s = c.stream().plain();
    asio::error_code ec;
    if (!s || (s->non_blocking(true, ec), ec)) return 0;
    std::size_t got = 0;
    while (got < k.bytes.size() && !ec) got += s->read_some(asio::buffer(k.bytes.data() + got, k.bytes.size() - got), ec);
    return got;
}

}  // namespace

asio::awaitable<base::result<key>> plainAuthorize(trackedConn& c) {
    key k;
    // Exactly 32 bytes: a first frame sent in the same segment stays in the stream for the reader.
    std::size_t got = helloArrived(c, k);
    if (got == k.bytes.size()) co_return k;
    c.setReadDeadline(c.clock().now() + helloTimeout);
    auto [ec, n] = co_await asio::async_read(c, asio::buffer(k.bytes.data() + got, k.bytes.size() - got),
                                             asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    c.setReadDeadline(std::nullopt);
    if (ec) co_return base::fail(ec);
    co_return k;
}

}  // namespace corvane
