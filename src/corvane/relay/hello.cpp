// The relay side of the plain hello.
#include "corvane/relay/hello.h"

#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <optional>

namespace corvane {

namespace {
constexpr std::chrono::seconds helloTimeout{10};
}  // namespace

asio::awaitable<base::result<key>> plainAuthorize(trackedConn& c) {
    c.setReadDeadline(trackedConn::clock::now() + helloTimeout);
    key k;
    // Exactly 32 bytes: a first frame sent in the same segment stays in the stream for the reader.
    auto [ec, n] = co_await asio::async_read(c, asio::buffer(k.bytes), asio::experimental::as_tuple(asio::use_awaitable));
    (void)n;
    c.setReadDeadline(std::nullopt);
    if (ec) co_return base::fail(ec);
    co_return k;
}

}  // namespace corvane
