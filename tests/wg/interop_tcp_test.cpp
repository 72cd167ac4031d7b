// A TCP transfer between the kernel, behind wireguard-go, and the user-space stack behind our
// engine: the stack dials the kernel's listener through the tunnel, sends a few megabytes and
// reads them back.
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "interop_fixture.h"
#include "netstack/stack.h"
#include "netstack/tnet.h"

namespace {

using namespace std::chrono_literals;

class interopTcp : public wgtest::interopFixture {};

// The kernel's echo server and the stack's client share one io_context with the engine, so all of
// them advance only while runUntil runs. The coroutines hold references to the locals here.
TEST_F(interopTcp, TransferBothWaysThroughTheTunnel) {
    // The reference gets no endpoint, so the stack's first outgoing packet has to make the engine
    // start the handshake.
    configureReference(false);
    netstack::stackOptions options;
    options.addresses = {wgtest::v6(wgtest::ourAddress)};
    // 1280 bytes is the smallest MTU that IPv6 permits.
    options.mtu = 1280;
    netstack::stack stack(io.get_executor(), options);
    // The result of sendPackets goes back to the stack; when the engine has room again, the resume
    // hook below restarts output.
    stack.setOutput(
        [this](std::span<const std::span<const std::uint8_t>> packets) { return dev->sendPackets(packets); });
    tun->forward = [&](std::span<const std::uint8_t> p) { stack.input(p); };
    tun->resume = [&] { stack.resumeOutput(); };

    // The kernel side: echo everything back, then close.
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v6(wgtest::refAddress), 0});
    // Binding to port 0 lets the kernel choose a free port, so the client must read it here.
    auto port = acceptor.local_endpoint().port();
    std::size_t echoed = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto sock = co_await acceptor.async_accept(asio::use_awaitable);
            std::vector<std::uint8_t> buf(65536);
            for (;;) {
                // as_tuple returns end of stream as a value, so the loop ends normally instead of
                // by an exception.
                auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf),
                                                            asio::experimental::as_tuple(asio::use_awaitable));
                if (ec) break;
                co_await asio::async_write(sock, asio::buffer(buf.data(), n), asio::use_awaitable);
                echoed += n;
            }
            // Sent only after all data has been echoed; this end of stream is what lets the
            // client's reader finish.
            sock.shutdown(asio::ip::tcp::socket::shutdown_send);
        },
        asio::detached);

    constexpr std::size_t total = 4 << 20;
    std::vector<std::uint8_t> data(total);
    // A varying pattern, starting 0, 187, 119, makes lost or moved bytes show up in the
    // comparison.
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    std::vector<std::uint8_t> back;
    bool done = false;
    std::string failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto conn = co_await stack.net().dialTcp(wgtest::v6(wgtest::refAddress), port, 10000ms);
            if (!conn) {
                failure = conn.error().message();
                co_return;
            }
            // Kept as a named local because the running coroutine uses the captures stored in this
            // object.
            auto reader = [&]() -> asio::awaitable<void> {
                std::vector<std::uint8_t> buf(65536);
                for (;;) {
                    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf),
                                                                 asio::experimental::as_tuple(asio::use_awaitable));
                    if (ec) break;
                    back.insert(back.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
                }
                // Set on an error as well as on end of stream, so the size check at the end must
                // catch a short transfer.
                done = true;
            };
            // Reading has to run alongside writing: if nobody drained the echo, buffers could fill
            // in both directions and stop the transfer.
            asio::co_spawn(io, reader(), asio::detached);
            auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(data),
                                                      asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) failure = ec.message();
            // Closes only the sending half: the server sees end of stream and closes its side,
            // while the remaining echo can still arrive.
            conn->shutdownSend();
            // conn and reader live in this coroutine's frame, so it must not return while the
            // reader still uses them.
            while (!done) {
                asio::steady_timer t(io, 10ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        },
        asio::detached);
    // A loaded machine makes the transfer slow, not stuck: it fails only when nothing moves for a minute.
    for (std::size_t seen = 0; !done && failure.empty(); seen = back.size())
        ASSERT_TRUE(runUntil([&] { return done || !failure.empty() || back.size() != seen; }, 60s))
            << "transfer stalled at " << back.size();
    ASSERT_EQ(failure, "");
    EXPECT_EQ(echoed, total);
    ASSERT_EQ(back.size(), total);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(back == data) << "bytes changed on the way";
}

}  // namespace
