// pipeStdio: two copies between a tunnel connection and the standard streams, then a close that
// waits for delivery.
#include "corvane/tunnel/stdio.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
// clang-format on
#include <memory>
#include <optional>
#include <string>

#include "corvane/tunnel/blocking_fd.h"
#include "corvane/tunnel/copy.h"
#include "netstack/core.h"
#include "netstack/stack.h"
#include "netstack/tcp_connection.h"
#include "netstack/tnet.h"

namespace corvane {

namespace {

// Standard streams are often fast local pipes or files: a larger chunk than a socket's.
constexpr std::size_t stdioBufferSize = 256 * 1024;
constexpr auto deliveryPoll = std::chrono::milliseconds(10);

}  // namespace

asio::awaitable<base::status> untilDelivered(netstack::stack& stack, netstack::endpoint local,
                                             netstack::endpoint remote, base::clock& clock,
                                             std::chrono::milliseconds stall) {
    std::optional<std::pair<netstack::tcpState, std::size_t>> last;
    auto lastChange = clock.now();
    auto undelivered = [&](std::string why) -> base::status {
        if (last && last->second == 0) return {};  // every byte was acknowledged; only the end was not
        return base::fail("tunnel connection: " + why);
    };
    for (;;) {
        auto conn = stack.core().find(local, remote);
        // Gone from the stack: it reached its end normally (a reset leaves its error behind).
        if (!conn) co_return base::status{};
        if (auto ec = conn->error()) co_return undelivered(ec.message());
        auto state = conn->state();
        if (state == netstack::tcpState::closed || state == netstack::tcpState::timeWait) co_return base::status{};
        std::pair progress{state, conn->sendBufferSize() - conn->writeSpace()};
        if (progress != last) {
            last = progress;
            lastChange = clock.now();
        } else if (clock.now() - lastChange > stall) {
            co_return undelivered("no progress delivering the last " + std::to_string(progress.second) + " bytes");
        }
        if (!co_await clock.sleepFor(deliveryPoll)) co_return base::status{};
    }
}

namespace {

// The first failure of a copy, named by the stream it happened on.
base::status copyStatus(const copyResult& r, const char* readSide, const char* writeSide) {
    if (r.end == copyEnd::endOfInput) return {};
    bool readFailed = r.end == copyEnd::readFailed;
    return base::fail(std::string(readFailed ? readSide : writeSide) + ": " + r.error.message());
}

}  // namespace

asio::awaitable<base::status> pipeStdio(netstack::tcpConn& c, netstack::stack& stack, stdioOptions options) {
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

    auto local = c.localEndpoint(), remote = c.remoteEndpoint();
    c.close();
    auto delivered = co_await untilDelivered(stack, local, remote, clock);
    (void)co_await clock.sleepFor(options.linger);
    if (!received) co_return received;
    if (!sent) co_return sent;
    co_return delivered;
}

}  // namespace corvane
