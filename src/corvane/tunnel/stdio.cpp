// pipeStdio: two copies between a tunnel connection and the standard streams, then a close that
// waits for delivery.
#include "corvane/tunnel/stdio.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
// clang-format on
#include <memory>
#include <string>

#include "corvane/tunnel/blocking_fd.h"
#include "corvane/tunnel/copy.h"
#include "netstack/tnet.h"

namespace corvane {

namespace {

// Standard streams are often fast local pipes or files: a larger chunk than a socket's.
constexpr std::size_t stdioBufferSize = 256 * 1024;
constexpr auto deliveryStall = std::chrono::seconds(15);

// The first failure of a copy, named by the stream it happened on.
base::status copyStatus(const copyResult& r, const char* readSide, const char* writeSide) {
    if (r.end == copyEnd::endOfInput) return {};
    bool readFailed = r.end == copyEnd::readFailed;
    return base::fail(std::string(readFailed ? readSide : writeSide) + ": " + r.error.message());
}

}  // namespace

asio::awaitable<base::status> pipeStdio(netstack::tcpConn& c, stdioOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    base::clock& clock = options.clock ? *options.clock : base::systemClock();
    blockingFd in(ex, options.in), out(ex, options.out);
    copyBuffer inBuffer(stdioBufferSize), outBuffer(stdioBufferSize);

    base::status received, sent;
    auto toStdout = [&]() -> asio::awaitable<void> {
        auto copied = co_await copyStream(c, out, outBuffer.span());
        received = copyStatus(copied, "tunnel connection", "write stdout");
        // Nobody takes what the peer sends, or the connection is gone: nothing read from standard input
        // could matter any more, and a terminal there may never end by itself.
        if (copied.end != copyEnd::endOfInput) in.cancel();
    };
    auto fromStdin = [&]() -> asio::awaitable<void> {
        sent = copyStatus(co_await copyStream(in, c, inBuffer.span()), "read stdin", "tunnel connection");
        c.shutdownSend();  // the peer sees the end of its input
    };
    auto both = toStdout() && fromStdin();
    co_await std::move(both);

    auto delivered = co_await c.closeAndWait(deliveryStall);
    (void)co_await clock.sleepFor(options.linger);
    if (!received) co_return received;
    if (!sent) co_return sent;
    if (!delivered) co_return base::fail("tunnel connection: " + delivered.error().message());
    co_return delivered;
}

}  // namespace corvane
