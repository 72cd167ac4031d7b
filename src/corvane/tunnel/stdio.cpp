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

asio::awaitable<void> untilDelivered(netstack::stack& stack, netstack::endpoint local, netstack::endpoint remote,
                                     base::clock& clock, std::chrono::milliseconds stall) {
    std::optional<std::pair<netstack::tcpState, std::size_t>> last;
    auto lastChange = clock.now();
    for (;;) {
        auto conn = stack.core().find(local, remote);
        if (!conn || conn->error()) co_return;
        auto state = conn->state();
        if (state == netstack::tcpState::closed || state == netstack::tcpState::timeWait) co_return;
        std::pair progress{state, conn->sendBufferSize() - conn->writeSpace()};
        if (progress != last) {
            last = progress;
            lastChange = clock.now();
        } else if (clock.now() - lastChange > stall) {
            co_return;
        }
        if (!co_await clock.sleepFor(deliveryPoll)) co_return;
    }
}

asio::awaitable<void> pipeStdio(netstack::tcpConn& c, netstack::stack& stack, stdioOptions options) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    base::clock& clock = options.clock ? *options.clock : base::systemClock();
    blockingFd in(ex, options.in), out(ex, options.out);
    copyBuffer inBuffer(stdioBufferSize), outBuffer(stdioBufferSize);

    auto toStdout = [&]() -> asio::awaitable<void> { (void)co_await copyStream(c, out, outBuffer.span()); };
    auto fromStdin = [&]() -> asio::awaitable<void> {
        (void)co_await copyStream(in, c, inBuffer.span());
        c.shutdownSend();  // the peer sees the end of its input
    };
    auto both = toStdout() && fromStdin();
    co_await std::move(both);

    auto local = c.localEndpoint(), remote = c.remoteEndpoint();
    c.close();
    co_await untilDelivered(stack, local, remote, clock);
    (void)co_await clock.sleepFor(options.linger);
}

}  // namespace corvane
