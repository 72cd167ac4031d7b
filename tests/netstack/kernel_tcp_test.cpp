// Our stack against the Linux kernel's TCP: a TUN device in a private network namespace, the kernel on one side
// (fd00::1), our stack on the other (fd00::2), both driven from this thread's Asio loop. CORVANE_TUN_TRACE=1
// prints every segment.
#include <netinet/tcp.h>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>

#include "netstack/stack.h"
#include "netstack/tnet.h"
#include "tun_harness.h"
#include "tun_streams.h"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

const netstack::ipv6Address kernelAddress = tunlab::parseAddress("fd00::1");
const netstack::ipv6Address ourAddress = tunlab::parseAddress("fd00::2");

tcp::endpoint endpointOf(const netstack::ipv6Address& a, std::uint16_t port) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(a.begin(), a.end(), b.begin());
    return {asio::ip::address_v6(b), port};
}

// What the test body did last, reported when it hangs.
std::string step;

// One namespace, one TUN device, one stack, per test.
class kernelTcp : public ::testing::Test {
protected:
    void SetUp() override {
        step.clear();
        tunlab::progress.clear();
        if (auto why = tunlab::unavailableReason(); !why.empty()) GTEST_SKIP() << "kernel conformance: " << why;
        auto ns = tunlab::netNamespace::create();
        if (!ns) GTEST_SKIP() << "kernel conformance: no network namespace: " << ns.error().message();
        ns_.emplace(std::move(*ns));
        ASSERT_TRUE(tunlab::configureKernel());
        auto tun = tunlab::tunDevice::create("tun0", kernelAddress, ourAddress);
        ASSERT_TRUE(tun) << tun.error().message();
        tun_.emplace(std::move(*tun));
        countersBefore_ = tunlab::kernelCounters();
    }

    // Starts our stack with the path between it and the kernel impaired as given (both directions alike).
    void startStack(tunlab::pathSettings path = {}, std::uint64_t seed = 1) {
        ctx_ = std::make_unique<asio::io_context>();
        netstack::stackOptions options;
        options.addresses = {ourAddress};
        stack_ = std::make_unique<netstack::stack>(ctx_->get_executor(), options);
        path_ = std::make_unique<tunlab::tunPath>(ctx_->get_executor(), tun_->fd(), path, path, seed,
                                                  [this](std::span<const std::uint8_t> p) { stack_->input(p); });
        stack_->setOutput([this](std::span<const std::span<const std::uint8_t>> packets) {
            for (auto p : packets) path_->send(p);
            return true;
        });
    }

    void TearDown() override {
        if (!ctx_) return;
        if (!finished_) {
            // A test body still suspended holds connections whose teardown order we cannot control: leave it.
            (void)path_.release();
            (void)stack_.release();
            (void)ctx_.release();
            return;
        }
        path_->stop();
        ctx_->restart();
        ctx_->poll();
        stack_.reset();
        ctx_->restart();
        ctx_->poll();
        path_.reset();
        ctx_.reset();
    }

    // Runs the body on the loop; fails the test if it has not finished within the limit.
    void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit,
             std::source_location where = std::source_location::current()) {
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(*ctx_, std::move(body), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline) ctx_->run_one_for(deadline - std::chrono::steady_clock::now());
        finished_ = done;
        if (!done) {
            const auto& in = path_->fromKernel.counters();
            const auto& out = path_->toKernel.counters();
            ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
                << "did not finish within " << limit.count() << " s; last step: " << (step.empty() ? "none" : step)
                << "; bytes: " << tunlab::progressText()
                << "; packets from the kernel " << in.packets << " (" << in.lost << " lost), to the kernel "
                << out.packets << " (" << out.lost << " lost)";
            return;
        }
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "exception: " << e.what();
            }
        }
    }

    // What the kernel says about us: checksum errors, challenge ACKs (we sent something out of window), PAWS
    // drops (our timestamps went backwards), reneging and invalid SACK blocks.
    void expectKernelContent() {
        auto after = tunlab::kernelCounters();
        for (const char* name : {"TcpInCsumErrors", "TcpExtTCPChallengeACK", "TcpExtTCPSYNChallenge",
                                 "TcpExtPAWSEstab", "TcpExtTCPSACKReneging", "TcpExtTCPSACKDiscard"}) {
            EXPECT_EQ(after[name] - countersBefore_[name], 0) << name;
        }
    }

    netstack::tnet& net() { return stack_->net(); }

    std::optional<tunlab::netNamespace> ns_;
    std::optional<tunlab::tunDevice> tun_;
    std::map<std::string, std::int64_t> countersBefore_;
    std::unique_ptr<asio::io_context> ctx_;
    std::unique_ptr<netstack::stack> stack_;
    std::unique_ptr<tunlab::tunPath> path_;
    bool finished_ = false;
};

// A connected pair: the kernel's socket and ours, whichever side dialled.
struct connectedPair {
    tcp::socket kernel;
    netstack::tcpConn ours;
};

enum class dialer { kernel, ours };
void PrintTo(dialer d, std::ostream* os) { *os << (d == dialer::kernel ? "kernel dials" : "our stack dials"); }

// The kernel dials our listener, or our stack dials the kernel's; fails the test on any error.
asio::awaitable<std::optional<connectedPair>> connectPair(netstack::tnet& net, dialer who, std::uint16_t port) {
    auto ex = co_await asio::this_coro::executor;
    if (who == dialer::kernel) {
        auto listener = net.listenTcp(ourAddress, port);
        EXPECT_TRUE(listener) << listener.error().message();
        if (!listener) co_return std::nullopt;
        tcp::socket kernel(ex);
        step = "kernel dial";
        using namespace asio::experimental::awaitable_operators;
        auto [accepted, ec] = co_await (listener->accept() &&
                                        kernel.async_connect(endpointOf(ourAddress, port), tunlab::useTuple));
        EXPECT_FALSE(std::get<0>(ec)) << std::get<0>(ec).message();
        EXPECT_TRUE(accepted) << accepted.error().message();
        if (!accepted || std::get<0>(ec)) co_return std::nullopt;
        step = "connected";
        co_return connectedPair{std::move(kernel), std::move(*accepted)};
    }
    tcp::acceptor acceptor(ex, endpointOf(kernelAddress, port));
    step = "our dial";
    auto conn = co_await net.dialTcp(kernelAddress, port, 5000ms);
    EXPECT_TRUE(conn) << conn.error().message();
    if (!conn) co_return std::nullopt;
    step = "kernel accept";
    auto [ec, kernel] = co_await acceptor.async_accept(tunlab::useTuple);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) co_return std::nullopt;
    step = "connected";
    co_return connectedPair{std::move(kernel), std::move(*conn)};
}

// What the kernel negotiated with us: SACK, timestamps, window scaling, and our MSS of 1220 (1208 bytes of data
// per segment once timestamps take their 12).
void expectNegotiated(tcp::socket& kernel) {
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(::getsockopt(kernel.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    EXPECT_TRUE(info.tcpi_options & TCPI_OPT_SACK);
    EXPECT_TRUE(info.tcpi_options & TCPI_OPT_TIMESTAMPS);
    EXPECT_TRUE(info.tcpi_options & TCPI_OPT_WSCALE);
    EXPECT_EQ(info.tcpi_snd_mss, 1208u);
}

// Both ends send at once, half-close, and read the other's stream to its end; every byte is checked.
asio::awaitable<void> exchange(connectedPair& pair, std::size_t size) {
    const auto fromKernel = tunlab::randomPayload(size, 11);
    const auto fromUs = tunlab::randomPayload(size + 1234, 12);
    std::error_code kernelWrite, ourWrite;
    using namespace asio::experimental::awaitable_operators;
    auto [atUs, atKernel] = co_await (tunlab::sendAndReceive(pair.ours, fromUs, ourWrite, "ours") &&
                                      tunlab::sendAndReceive(pair.kernel, fromKernel, kernelWrite, "kernel"));
    EXPECT_FALSE(kernelWrite) << kernelWrite.message();
    EXPECT_FALSE(ourWrite) << ourWrite.message();
    EXPECT_EQ(atUs.end, asio::error::eof) << atUs.end.message();
    EXPECT_EQ(atKernel.end, asio::error::eof) << atKernel.end.message();
    EXPECT_EQ(atUs.bytes, fromKernel.size());
    EXPECT_EQ(atKernel.bytes, fromUs.size());
    EXPECT_EQ(atUs.digest, tunlab::sha256Hex(fromKernel));
    EXPECT_EQ(atKernel.digest, tunlab::sha256Hex(fromUs));
}

class kernelBulk : public kernelTcp, public ::testing::WithParamInterface<dialer> {};

TEST_P(kernelBulk, bulkBothWaysAtOnce) {
    startStack();
    run([&]() -> asio::awaitable<void> {
        auto pair = co_await connectPair(net(), GetParam(), 5001);
        if (!pair) co_return;
        expectNegotiated(pair->kernel);
        const auto local = pair->ours.localEndpoint(), remote = pair->ours.remoteEndpoint();
        EXPECT_EQ(local.first, ourAddress);
        EXPECT_EQ(remote.first, kernelAddress);
        EXPECT_EQ(endpointOf(remote.first, remote.second), pair->kernel.local_endpoint());
        co_await exchange(*pair, 6 << 20);
    }, 30s);
    expectKernelContent();
}

INSTANTIATE_TEST_SUITE_P(, kernelBulk, ::testing::Values(dialer::kernel, dialer::ours),
                         [](const auto& info) { return info.param == dialer::kernel ? "kernelDials" : "ourStackDials"; });

// One side sends and half-closes; the other reads to the end of stream, then sends a reply of its own on the
// half-open connection, which the first side must still receive in full.
enum class closesFirst { kernel, ours };
void PrintTo(closesFirst c, std::ostream* os) { *os << (c == closesFirst::kernel ? "kernel FIN first" : "our FIN first"); }
class kernelHalfClose : public kernelTcp, public ::testing::WithParamInterface<closesFirst> {};

template <class First, class Second>
asio::awaitable<void> halfCloseExchange(First& first, Second& second) {
    const auto request = tunlab::randomPayload(300 * 1024 + 7, 21);
    const auto reply = tunlab::randomPayload(2 * 1024 * 1024 + 3, 22);
    using namespace asio::experimental::awaitable_operators;
    // The reader runs alongside: a writer may wait for room until the peer reads.
    std::error_code requestError;
    const auto atSecond = co_await (tunlab::readToEnd(second, "second read") && [&]() -> asio::awaitable<void> {
        requestError = co_await tunlab::writeAll(first, request, "first wrote");
        tunlab::shutdownSend(first);
        step = "first shut its send side";
    }());
    step = "second read to the end";
    EXPECT_FALSE(requestError) << requestError.message();
    EXPECT_EQ(atSecond.end, asio::error::eof) << atSecond.end.message();
    EXPECT_EQ(atSecond.digest, tunlab::sha256Hex(request));
    if constexpr (std::is_same_v<Second, netstack::tcpConn>) {
        // End of stream stays end of stream. (Not asked of the kernel's socket: Asio's edge-triggered reactor
        // does not report the same end of stream twice.)
        std::array<std::uint8_t, 16> probe{};
        auto [again, n] = co_await second.async_read_some(asio::buffer(probe), tunlab::useTuple);
        EXPECT_EQ(again, asio::error::eof);
        EXPECT_EQ(n, 0u);
    }
    step = "reply";

    // The side that got the FIN keeps writing; the side that sent it keeps reading.
    std::error_code writeError;
    auto atFirst = co_await (tunlab::readToEnd(first, "first read") && [&]() -> asio::awaitable<void> {
        writeError = co_await tunlab::writeAll(second, reply, "second wrote");
        tunlab::shutdownSend(second);
    }());
    EXPECT_FALSE(writeError) << writeError.message();
    EXPECT_EQ(atFirst.end, asio::error::eof) << atFirst.end.message();
    EXPECT_EQ(atFirst.bytes, reply.size());
    EXPECT_EQ(atFirst.digest, tunlab::sha256Hex(reply));
}

TEST_P(kernelHalfClose, replyFlowsAfterFin) {
    startStack();
    run([&]() -> asio::awaitable<void> {
        auto pair = co_await connectPair(net(), dialer::kernel, 5002);
        if (!pair) co_return;
        if (GetParam() == closesFirst::kernel)
            co_await halfCloseExchange(pair->kernel, pair->ours);
        else
            co_await halfCloseExchange(pair->ours, pair->kernel);
    }, 30s);
    expectKernelContent();
}

INSTANTIATE_TEST_SUITE_P(, kernelHalfClose, ::testing::Values(closesFirst::kernel, closesFirst::ours),
                         [](const auto& info) { return info.param == closesFirst::kernel ? "kernelFinFirst" : "ourFinFirst"; });

// Nothing listens: our dial fails with "connection refused" at once (the kernel's RST), and the kernel's
// connect to us gets our RST.
TEST_F(kernelTcp, refusedPortsBothWays) {
    startStack();
    run([&]() -> asio::awaitable<void> {
        const auto started = std::chrono::steady_clock::now();
        auto conn = co_await net().dialTcp(kernelAddress, 5999, 5000ms);
        EXPECT_FALSE(conn);
        if (!conn) {
            EXPECT_EQ(conn.error().message(), "connection refused");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the RST should end the dial, not the time limit";

        tcp::socket kernel(co_await asio::this_coro::executor);
        auto [ec] = co_await kernel.async_connect(endpointOf(ourAddress, 5999), tunlab::useTuple);
        EXPECT_EQ(ec, asio::error::connection_refused) << ec.message();
    }, 10s);
    expectKernelContent();
}

// Closing with received data unread resets the connection, so the kernel's sender learns it was not consumed.
TEST_F(kernelTcp, closeWithUnreadDataResetsKernel) {
    startStack();
    run([&]() -> asio::awaitable<void> {
        auto pair = co_await connectPair(net(), dialer::kernel, 5003);
        if (!pair) co_return;
        const auto data = tunlab::randomPayload(20000, 31);
        EXPECT_FALSE(co_await tunlab::writeAll(pair->kernel, data));
        // Give the data time to reach our receive buffer, unread.
        asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
        co_await pause.async_wait(asio::use_awaitable);
        pair->ours.close();
        std::array<std::uint8_t, 64> buf{};
        auto [ec, n] = co_await pair->kernel.async_read_some(asio::buffer(buf), tunlab::useTuple);
        EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
    }, 10s);
}

// The reader stops for a while, so the sender fills the receive window and sits at a zero window; when the
// reader resumes, the window must reopen (our update or the kernel's probe) and the transfer finish intact.
enum class pausedReader { kernel, ours };
void PrintTo(pausedReader r, std::ostream* os) { *os << (r == pausedReader::kernel ? "kernel reader pauses" : "our reader pauses"); }
class kernelZeroWindow : public kernelTcp, public ::testing::WithParamInterface<pausedReader> {};

// The reader pauses for 1.5 s, and on until `windowClosed` says its side advertised a zero window (a
// sanitizer build can be slow to fill it), at most 15 s.
template <class Sender, class Reader>
asio::awaitable<void> pausedTransfer(Sender& sender, Reader& reader, std::size_t size,
                                     const std::function<bool()>& windowClosed) {
    const auto data = tunlab::randomPayload(size, 41);
    std::error_code writeError;
    using namespace asio::experimental::awaitable_operators;
    auto got = co_await ([&]() -> asio::awaitable<tunlab::received> {
        std::array<std::uint8_t, 1000> first{};
        auto [ec, n] = co_await asio::async_read(reader, asio::buffer(first), tunlab::useTuple);
        EXPECT_FALSE(ec) << ec.message();
        asio::steady_timer pause(co_await asio::this_coro::executor, 1500ms);
        co_await pause.async_wait(tunlab::useTuple);
        for (int waited = 0; !windowClosed() && waited < 135; ++waited) {
            pause.expires_after(100ms);
            co_await pause.async_wait(tunlab::useTuple);
        }
        auto rest = co_await tunlab::readToEnd(reader, "reader read");
        rest.bytes += n;
        co_return rest;
    }() && [&]() -> asio::awaitable<void> {
        writeError = co_await tunlab::writeAll(sender, data, "sender wrote");
        tunlab::shutdownSend(sender);
    }());
    EXPECT_FALSE(writeError) << writeError.message();
    EXPECT_EQ(got.end, asio::error::eof) << got.end.message();
    EXPECT_EQ(got.bytes, data.size());
    // The digest covers only what followed the first 1000 bytes; compare that part.
    EXPECT_EQ(got.digest, tunlab::sha256Hex(std::span(data).subspan(1000)));
}

// True for a TCP segment (not a SYN or RST) that advertises a zero window.
bool advertisesZeroWindow(std::span<const std::uint8_t> p) {
    if (p.size() < 60 || (p[0] >> 4) != 6 || p[6] != 6) return false;
    const auto* t = p.data() + 40;
    return (t[13] & 0x06) == 0 && t[14] == 0 && t[15] == 0;
}

TEST_P(kernelZeroWindow, transferResumesAfterReaderPause) {
    startStack();
    // The reader's side must really have closed its window, or the test shows nothing.
    // (The count is shared: the path keeps the filter past the end of this body, through teardown.)
    auto zeroWindows = std::make_shared<std::atomic<int>>(0);  // the path's thread counts
    auto& readerSide = GetParam() == pausedReader::ours ? path_->toKernel : path_->fromKernel;
    readerSide.filter = [zeroWindows](std::span<const std::uint8_t> p) {
        *zeroWindows += advertisesZeroWindow(p) ? 1 : 0;
        return false;
    };
    run([&]() -> asio::awaitable<void> {
        auto pair = co_await connectPair(net(), dialer::ours, 5006);
        if (!pair) co_return;
        // Far more than a paused reader buffers: receive buffers grow only as the application reads.
        auto windowClosed = [zeroWindows] { return *zeroWindows > 0; };
        if (GetParam() == pausedReader::ours)
            co_await pausedTransfer(pair->kernel, pair->ours, 8 << 20, windowClosed);
        else
            co_await pausedTransfer(pair->ours, pair->kernel, 8 << 20, windowClosed);
    }, 30s);
    EXPECT_GT(zeroWindows->load(), 0);
    expectKernelContent();
}

INSTANTIATE_TEST_SUITE_P(, kernelZeroWindow, ::testing::Values(pausedReader::kernel, pausedReader::ours),
                         [](const auto& info) { return info.param == pausedReader::kernel ? "kernelReaderPauses" : "ourReaderPauses"; });

// Random loss and delay between the TUN device and our stack, both directions: every byte still arrives, in
// both directions at once, whichever side dialled.
TEST_F(kernelTcp, bulkUnderLossBothWays) {
    tunlab::pathSettings lossy;
    lossy.delay = 5ms;
    lossy.loss = 0.02;
    startStack(lossy, 4242);
    run([&]() -> asio::awaitable<void> {
        for (auto who : {dialer::kernel, dialer::ours}) {
            auto pair = co_await connectPair(net(), who, who == dialer::kernel ? 5004 : 5005);
            if (!pair) co_return;
            co_await exchange(*pair, 3 << 20);
        }
    }, 60s);
    const auto& in = path_->fromKernel.counters();
    const auto& out = path_->toKernel.counters();
    EXPECT_GT(in.lost + out.lost, 0u);
    RecordProperty("lostTowardsUs", static_cast<int>(in.lost));
    RecordProperty("lostTowardsKernel", static_cast<int>(out.lost));
    // How the kernel's recovery fared against our receiver, for comparison with a kernel-to-kernel run.
    auto after = tunlab::kernelCounters();
    for (const char* name : {"TcpExtTCPSpuriousRTOs", "TcpExtTCPDSACKRecv", "TcpExtTCPLossProbes", "TcpExtTCPTimeouts"})
        RecordProperty(name, static_cast<int>(after[name] - countersBefore_[name]));
}

}  // namespace
