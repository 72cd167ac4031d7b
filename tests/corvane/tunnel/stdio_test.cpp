// pipeStdio between a tunnel connection of a real stack and standard streams of every kind: pipes,
// regular files, terminals and /dev/null; and the wait for delivery before it returns.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
// clang-format on
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "corvane/tunnel/stdio.h"
#include "netstack/core.h"
#include "netstack/stack.h"
#include "netstack/tcp_connection.h"
#include "netstack/testing/memory_link.h"
#include "netstack/tnet.h"
#include "testing/loop.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using netstack::testing::testAddress;

std::string randomText(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

// Two stacks on one loop, each packet handed over after `delay` (zero: at the next turn).
struct stackPair {
    asio::io_context io;
    netstack::stack a{io.get_executor(), options(1)};
    netstack::stack b{io.get_executor(), options(2)};
    std::chrono::milliseconds delay{0};

    static netstack::stackOptions options(std::uint8_t last) {
        netstack::stackOptions o;
        o.addresses = {testAddress(last)};
        return o;
    }

    stackPair() {
        auto wire = [this](netstack::stack& to) {
            return netstack::testing::eachPacket([this, &to](std::span<const std::uint8_t> packet) {
                auto t = std::make_shared<asio::steady_timer>(io, delay);
                t->async_wait([t, &to, bytes = std::vector<std::uint8_t>(packet.begin(), packet.end())](auto) {
                    to.input(bytes);
                });
            });
        };
        a.setOutput(wire(b));
        b.setOutput(wire(a));
    }

    // Runs the body to its end; connections linger in TIME-WAIT afterwards, so the loop stops then.
    template <class F>
    void run(F&& body) {
        EXPECT_TRUE(finish(io, body()));
    }
};

// A file descriptor closed when the test is done with it.
struct fd {
    int v = -1;
    fd() = default;
    explicit fd(int x) : v(x) {}
    fd(fd&& o) noexcept : v(std::exchange(o.v, -1)) {}
    fd& operator=(fd&& o) noexcept {
        reset();
        v = std::exchange(o.v, -1);
        return *this;
    }
    ~fd() { if (v >= 0) ::close(v); }
    void reset() { if (v >= 0) ::close(std::exchange(v, -1)); }
};

// Compares without printing megabytes of bytes when they differ.
::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
    if (got == want) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                         << "; first difference at " << at;
}

std::string readAll(int from) {
    std::string s;
    char buf[65536];
    for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// Standard input and output of one kind: what pipeStdio is given, and how the test feeds and reads them.
class streams {
public:
    virtual ~streams() = default;
    virtual int in() = 0;
    virtual int out() = 0;
    // Called once pipeStdio has returned: what reached standard output.
    virtual std::string written() = 0;
};

class pipeStreams final : public streams {
public:
    // Non-blocking: as handed down by parents built on event loops.
    explicit pipeStreams(const std::string& input, bool nonBlocking = false) {
        int p[2];
        EXPECT_EQ(::pipe(p), 0);
        inRead_ = fd(p[0]);
        feeder_ = std::thread([w = p[1], input] {
            EXPECT_EQ(::write(w, input.data(), input.size()), static_cast<ssize_t>(input.size()));
            ::close(w);
        });
        EXPECT_EQ(::pipe(p), 0);
        outWrite_ = fd(p[1]);
        collector_ = std::thread([r = p[0], this] {
            collected_ = readAll(r);
            ::close(r);
        });
        if (nonBlocking) {
            ::fcntl(inRead_.v, F_SETFL, O_NONBLOCK);
            ::fcntl(outWrite_.v, F_SETFL, O_NONBLOCK);
        }
    }
    ~pipeStreams() override {
        outWrite_.reset();
        if (feeder_.joinable()) feeder_.join();
        if (collector_.joinable()) collector_.join();
    }
    int in() override { return inRead_.v; }
    int out() override { return outWrite_.v; }
    std::string written() override {
        outWrite_.reset();
        collector_.join();
        return collected_;
    }

private:
    fd inRead_, outWrite_;
    std::thread feeder_, collector_;
    std::string collected_;
};

class fileStreams final : public streams {
public:
    explicit fileStreams(const std::string& input) {
        auto dir = std::filesystem::temp_directory_path();
        inPath_ = dir / ("stdio_in_" + std::to_string(::getpid()));
        outPath_ = dir / ("stdio_out_" + std::to_string(::getpid()));
        fd w(::open(inPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        EXPECT_EQ(::write(w.v, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        in_ = fd(::open(inPath_.c_str(), O_RDONLY));
        out_ = fd(::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    }
    ~fileStreams() override {
        std::filesystem::remove(inPath_);
        std::filesystem::remove(outPath_);
    }
    int in() override { return in_.v; }
    int out() override { return out_.v; }
    std::string written() override {
        fd r(::open(outPath_.c_str(), O_RDONLY));
        return readAll(r.v);
    }

private:
    std::filesystem::path inPath_, outPath_;
    fd in_, out_;
};

// A terminal on each side: input typed as lines and ended with the end-of-file character; output
// without the terminal's newline translation, so the bytes arrive as sent.
class terminalStreams final : public streams {
public:
    explicit terminalStreams(const std::string& lines) {
        int master, slave;
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        inMaster_ = fd(master);
        inSlave_ = fd(slave);
        termios t{};
        ::tcgetattr(slave, &t);
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(slave, TCSANOW, &t);
        std::string typed = lines + static_cast<char>(t.c_cc[VEOF]);
        EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));

        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        outMaster_ = fd(master);
        outSlave_ = fd(slave);
        ::tcgetattr(slave, &t);
        t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    int in() override { return inSlave_.v; }
    int out() override { return outSlave_.v; }
    std::string written() override {
        std::string s;
        char buf[4096];
        ::fcntl(outMaster_.v, F_SETFL, O_NONBLOCK);
        for (ssize_t n; (n = ::read(outMaster_.v, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }

private:
    fd inMaster_, inSlave_, outMaster_, outSlave_;
};

class nullStreams final : public streams {
public:
    int in() override { return null_.v; }
    int out() override { return null_.v; }
    std::string written() override { return {}; }

private:
    fd null_{::open("/dev/null", O_RDWR)};
};

// Runs pipeStdio on a connection from stack a to stack b; the b side sends `reply`, closes its
// sending side and reads until the end of its input. Returns what b received.
std::string carry(stackPair& p, streams& s, const std::string& reply, std::chrono::milliseconds linger = 0ms) {
    std::string received;
    p.run([&]() -> asio::awaitable<void> {
        auto listener = p.b.net().listenTcp(testAddress(2), 7);
        EXPECT_TRUE(listener);
        auto dialed = co_await p.a.net().dialTcp(testAddress(2), 7, 2000ms);
        auto accepted = co_await listener->accept();
        EXPECT_TRUE(dialed && accepted);
        if (!dialed || !accepted) co_return;
        asio::co_spawn(p.io, [&, peer = std::move(*accepted)]() mutable -> asio::awaitable<void> {
            auto [wec, n] = co_await asio::async_write(peer, asio::buffer(reply), as_tuple(asio::use_awaitable));
            EXPECT_FALSE(wec);
            peer.shutdownSend();
            std::vector<std::uint8_t> buf(65536);
            for (;;) {
                auto [ec, got] = co_await peer.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                received.append(reinterpret_cast<const char*>(buf.data()), got);
                if (ec) {
                    EXPECT_EQ(ec, asio::error::eof);  // the half-close after standard input ended
                    break;
                }
            }
            co_await asio::steady_timer(p.io, 50ms).async_wait(asio::use_awaitable);  // let its FIN reach a
        }, asio::detached);
        auto piped = co_await pipeStdio(*dialed, {s.in(), s.out(), linger});
        EXPECT_TRUE(piped) << piped.error().message();
    });
    return received;
}

TEST(pipeStdio, CarriesBothWaysWithPipesFilesTerminalsAndDevNull) {
    const std::string bulk = randomText(3 << 20, 1), answer = randomText(1 << 20, 2);
    const std::string typed = "first line\nsecond line\n";
    {
        SCOPED_TRACE("pipes");
        stackPair p;
        pipeStreams s(bulk);
        EXPECT_TRUE(sameBytes(carry(p, s, answer), bulk));
        EXPECT_TRUE(sameBytes(s.written(), answer));
    }
    {
        SCOPED_TRACE("non-blocking pipes");
        stackPair p;
        pipeStreams s(bulk, true);
        EXPECT_TRUE(sameBytes(carry(p, s, answer), bulk));
        EXPECT_TRUE(sameBytes(s.written(), answer));
    }
    {
        SCOPED_TRACE("regular files");
        stackPair p;
        fileStreams s(bulk);
        EXPECT_TRUE(sameBytes(carry(p, s, answer), bulk));
        EXPECT_TRUE(sameBytes(s.written(), answer));
    }
    {
        SCOPED_TRACE("terminals");
        stackPair p;
        terminalStreams s(typed);
        EXPECT_EQ(carry(p, s, "shown on the terminal"), typed);
        EXPECT_EQ(s.written(), "shown on the terminal");
    }
    {
        SCOPED_TRACE("/dev/null");
        stackPair p;
        nullStreams s;
        EXPECT_EQ(carry(p, s, answer), "");
    }
}

TEST(pipeStdio, WaitsHalfASecondAfterTheConnectionIsDone) {
    // The process ends right after pipeStdio returns; the wait lets the last segments (the final ACK of
    // the peer's FIN) leave first.
    stackPair p;
    nullStreams s;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(carry(p, s, "", stdioOptions{}.linger), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(pipeStdio, AStandardOutputWhoseReaderHasGoneEndsTheConnection) {
    // Standard input never ends (a terminal nobody types into); the reader of standard output exits.
    // The connection must end at once, and the failure is the write's.
    stackPair p;
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    fd stdinRead(in[0]), stdinWrite(in[1]), stdoutWrite(out[1]);
    ::close(out[0]);
    std::optional<base::status> result;
    std::error_code peerEnd;
    p.run([&]() -> asio::awaitable<void> {
        auto listener = p.b.net().listenTcp(testAddress(2), 7);
        auto dialed = co_await p.a.net().dialTcp(testAddress(2), 7, 2000ms);
        auto accepted = co_await listener->accept();
        EXPECT_TRUE(dialed && accepted);
        if (!dialed || !accepted) co_return;
        asio::co_spawn(p.io, [&, peer = std::move(*accepted)]() mutable -> asio::awaitable<void> {
            const std::string chunk(64 << 10, 'x');
            (void)co_await asio::async_write(peer, asio::buffer(chunk), as_tuple(asio::use_awaitable));
            std::vector<std::uint8_t> buf(256);
            for (;;) {
                auto [ec, got] = co_await peer.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                if (ec) {
                    peerEnd = ec;
                    break;
                }
            }
        }, asio::detached);
        result = co_await pipeStdio(*dialed, {stdinRead.v, stdoutWrite.v, 0ms});
        for (int i = 0; i < 50 && !peerEnd; ++i) co_await asio::steady_timer(p.io, 20ms).async_wait(asio::use_awaitable);
    });
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "write stdout: " + std::error_code(EPIPE, std::system_category()).message());
    EXPECT_TRUE(peerEnd == asio::error::eof || peerEnd == asio::error::connection_reset) << peerEnd.message();
}

TEST(pipeStdio, ReturnsOnlyOnceEverythingWrittenHasArrived) {
    // A slow link keeps much of the data in flight when standard input ends; the process that calls
    // pipeStdio ends right after it returns, taking the stack and that data with it.
    stackPair p;
    p.delay = 5ms;
    const std::string bulk = randomText(8 << 20, 3);
    fileStreams s(bulk);
    std::size_t readByPeer = 0;
    std::size_t arrivedAtReturn = 0;
    p.run([&]() -> asio::awaitable<void> {
        auto listener = p.b.net().listenTcp(testAddress(2), 7);
        auto dialed = co_await p.a.net().dialTcp(testAddress(2), 7, 2000ms);
        auto accepted = co_await listener->accept();
        EXPECT_TRUE(dialed && accepted);
        if (!dialed || !accepted) co_return;
        auto peerLocal = accepted->localEndpoint(), peerRemote = accepted->remoteEndpoint();
        asio::co_spawn(p.io, [&, peer = std::move(*accepted)]() mutable -> asio::awaitable<void> {
            peer.shutdownSend();
            std::vector<std::uint8_t> buf(65536);
            for (;;) {
                auto [ec, got] = co_await peer.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                readByPeer += got;
                if (ec) break;
            }
            co_await asio::steady_timer(p.io, 100ms).async_wait(asio::use_awaitable);
        }, asio::detached);
        auto piped = co_await pipeStdio(*dialed, {s.in(), s.out(), 0ms});
        EXPECT_TRUE(piped) << piped.error().message();
        auto conn = p.b.core().find(peerLocal, peerRemote);
        arrivedAtReturn = readByPeer + (conn ? conn->readable() : 0);
    });
    EXPECT_EQ(arrivedAtReturn, bulk.size());
}

TEST(pipeStdio, AConnectionCutShortIsAFailure) {
    // The peer takes a little, then closes with the rest unread: a reset. The caller must not end as
    // if everything had arrived.
    stackPair p;
    const std::string bulk = randomText(4 << 20, 4);
    fileStreams s(bulk);
    std::optional<base::status> result;
    p.run([&]() -> asio::awaitable<void> {
        auto listener = p.b.net().listenTcp(testAddress(2), 7);
        auto dialed = co_await p.a.net().dialTcp(testAddress(2), 7, 2000ms);
        auto accepted = co_await listener->accept();
        EXPECT_TRUE(dialed && accepted);
        if (!dialed || !accepted) co_return;
        asio::co_spawn(p.io, [&, peer = std::move(*accepted)]() mutable -> asio::awaitable<void> {
            std::vector<std::uint8_t> buf(65536);
            (void)co_await peer.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
            peer.close();
        }, asio::detached);
        result = co_await pipeStdio(*dialed, {s.in(), s.out(), 0ms});
    });
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_TRUE(result->error().message().starts_with("tunnel connection: ")) << result->error().message();
}

}  // namespace
}  // namespace corvane
