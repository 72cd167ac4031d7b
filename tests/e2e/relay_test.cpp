// The `relay` command as users meet it: the built binary on loopback, real TCP and UDP sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<std::uint8_t>;
using clock_ = std::chrono::steady_clock;

// The relay binary as a child process, its standard error read line by line; optionally under a
// limit on open files, as a crowded server would be.
class relayProcess {
public:
    explicit relayProcess(const std::string& listen, std::optional<int> openFileLimit = std::nullopt)
        : child_(arguments(listen, openFileLimit)) {}

    // The next line on standard error, or nothing when none comes in time.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 3000ms) { return child_.readErrLine(timeout); }
    // Skips lines until one starts with the prefix.
    std::optional<std::string> lineStarting(const std::string& prefix, std::chrono::milliseconds timeout = 3000ms) {
        auto until = clock_::now() + timeout;
        while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_::now()))) {
            if (l->starts_with(prefix)) return l;
        }
        return std::nullopt;
    }
    std::optional<int> exitStatus(std::chrono::milliseconds timeout) { return child_.wait(timeout); }

private:
    static std::vector<std::string> arguments(const std::string& listen, std::optional<int> openFileLimit) {
        if (!openFileLimit) return {e2e::binary(), "relay", "-listen", listen};
        return {"/bin/sh", "-c", "ulimit -n " + std::to_string(*openFileLimit) + " && exec \"$0\" relay -listen \"$1\"",
                e2e::binary(), listen};
    }
    e2e::childProcess child_;
};

// A loopback port free for both TCP and UDP at the moment of asking.
std::uint16_t freePort() {
    for (;;) {
        int t = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
        int u = ::socket(AF_INET, SOCK_DGRAM, 0);
        bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(t);
        ::close(u);
        if (ok) return ntohs(a.sin_port);
    }
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A blocking TCP client of the relay.
class client {
public:
    explicit client(std::uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        auto a = loopback(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    }
    ~client() { close(); }
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const bytes& b) {
        std::size_t at = 0;
        while (at < b.size()) {
            auto n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            at += static_cast<std::size_t>(n);
        }
    }
    // Exactly n bytes, or fewer when the stream ends or nothing comes in time.
    bytes read(std::size_t n, std::chrono::milliseconds timeout = 3000ms) {
        bytes out(n);
        std::size_t got = 0;
        auto until = clock_::now() + timeout;
        while (got < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_::now());
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            auto r = ::recv(fd_, out.data() + got, n - got, 0);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }
    // True when the relay closes the connection within the time (any bytes before are discarded).
    bool closedWithin(std::chrono::milliseconds timeout) {
        auto until = clock_::now() + timeout;
        std::uint8_t sink[65536];
        while (clock_::now() < until) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_::now());
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max(left.count(), 1L))) <= 0) continue;
            if (::recv(fd_, sink, sizeof sink, 0) <= 0) return true;
        }
        return false;
    }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

bytes keyOf(std::uint8_t fill) { return bytes(32, fill); }
std::string shortOf(std::uint8_t fill) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", fill, fill, fill, fill);
    return b;
}

bytes frame(std::uint8_t type, const bytes& key, const bytes& payload) {
    bytes f{type};
    f.insert(f.end(), key.begin(), key.end());
    f.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<std::uint8_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        port = freePort();
        relay.emplace("127.0.0.1:" + std::to_string(port));
        ASSERT_EQ(relay->line(), "relay listening on 127.0.0.1:" + std::to_string(port));
    }
    // Connects and sends the hello; returns once the relay has logged the registration.
    std::unique_ptr<client> join(std::uint8_t fill, int receiveBuffer = 0) {
        auto c = std::make_unique<client>(port, receiveBuffer);
        c->send(keyOf(fill));
        auto l = relay->lineStarting("+ " + shortOf(fill));
        EXPECT_TRUE(l) << "no registration line for " << shortOf(fill);
        return c;
    }

    std::uint16_t port = 0;
    std::optional<relayProcess> relay;
};

TEST_F(RelayTest, ForwardsWithTheSendersKeyAndCountsDataFrames) {
    auto b = join(0xbb);
    // Hello and first frame in one segment: exactly 32 bytes are the key.
    client a(port);
    bytes payload{'h', 'e', 'l', 'l', 'o'};
    a.send(keyOf(0xaa) + frame(1, keyOf(0xbb), payload));
    auto plus = relay->lineStarting("+ aaaaaaaa");
    ASSERT_TRUE(plus);
    EXPECT_TRUE(plus->starts_with("+ aaaaaaaa from 127.0.0.1:")) << *plus;
    EXPECT_EQ(b->read(40), frame(1, keyOf(0xaa), payload));

    // To itself: back with its own key. To nobody: dropped but counted. Type 9: forwarded unchanged.
    a.send(frame(3, keyOf(0xaa), {}));
    EXPECT_EQ(a.read(35), frame(3, keyOf(0xaa), {}));
    a.send(frame(1, keyOf(0xcc), payload) + frame(9, keyOf(0xbb), {7, 8, 9}));
    EXPECT_EQ(b->read(38), frame(9, keyOf(0xaa), {7, 8, 9}));
    bytes big(65535, 0x42);
    a.send(frame(1, keyOf(0xbb), big));
    EXPECT_EQ(b->read(35 + 65535), frame(1, keyOf(0xaa), big));

    a.close();
    EXPECT_EQ(relay->lineStarting("- aaaaaaaa"), "- aaaaaaaa (relayed 3 data frames)");
    // Nothing is sent back for the dropped frame and nothing else arrives.
    EXPECT_TRUE(b->read(1, 100ms).empty());
}

TEST_F(RelayTest, NewerConnectionWithTheSameKeyReplacesTheOlder) {
    auto older = join(0xbb);
    auto a = join(0xaa);
    a->send(frame(1, keyOf(0xbb), {1}));
    EXPECT_EQ(older->read(36), frame(1, keyOf(0xaa), {1}));
    auto newer = join(0xbb);
    EXPECT_TRUE(older->closedWithin(2000ms));
    EXPECT_EQ(relay->lineStarting("- bbbbbbbb"), "- bbbbbbbb (relayed 0 data frames)");
    a->send(frame(2, keyOf(0xbb), {2}));
    EXPECT_EQ(newer->read(36), frame(2, keyOf(0xaa), {2}));
}

TEST_F(RelayTest, SixtyFifthConnectionInItsHelloIsRefused) {
    std::vector<std::unique_ptr<client>> silent;
    for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<client>(port));
    std::this_thread::sleep_for(300ms);  // let the relay accept them all
    client refused(port);
    EXPECT_TRUE(refused.closedWithin(2000ms));
    // One of the 64 finishes its hello and frees a slot.
    silent[0]->send(keyOf(0x01));
    ASSERT_TRUE(relay->lineStarting("+ 01010101"));
    auto admitted = join(0x02);
    // Registered clients hold no slot: the silent 63 are still waiting, and stay connected.
    EXPECT_FALSE(silent[1]->closedWithin(200ms));
}

TEST_F(RelayTest, SilentOrShortHelloIsDroppedAfterTenSeconds) {
    client silent(port);
    client shortHello(port);
    shortHello.send(bytes(31, 0x33));
    auto start = clock_::now();
    EXPECT_TRUE(silent.closedWithin(12000ms));
    EXPECT_TRUE(shortHello.closedWithin(1000ms));
    auto took = clock_::now() - start;
    EXPECT_GE(took, 9500ms);
    EXPECT_FALSE(relay->line(100ms));  // refused connections are never logged
}

TEST_F(RelayTest, DiscoveryAnswersOnlyWellFormedRequests) {
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto relayAddr = loopback(port);
    timeval tv{0, 300000};
    ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto sendText = [&](const std::string& s) {
        ::sendto(u, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&relayAddr), sizeof relayAddr);
    };
    // The UDP socket opens just after the listening line, so ask again until it answers.
    char reply[128];
    ssize_t n = -1;
    for (int attempt = 0; attempt < 10 && n <= 0; ++attempt) {
        sendText("cvstun?1234567");    // 14 bytes
        sendText("cvstun?123456789");  // 16 bytes
        sendText("cvstux?12345678");   // wrong mark
        sendText("cvstun?ABCDEFGH");
        n = ::recv(u, reply, sizeof reply, 0);
    }
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ::getsockname(u, reinterpret_cast<sockaddr*>(&self), &len);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(n)),
              "cvstun!ABCDEFGH127.0.0.1:" + std::to_string(ntohs(self.sin_port)));
    ::close(u);
}

TEST(RelayStart, TakenUdpPortLogsListeningThenFails) {
    auto port = freePort();
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto a = loopback(port);
    ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    relayProcess relay("127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(relay.line(), "relay listening on 127.0.0.1:" + std::to_string(port));
    auto err = relay.line();
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "listen udp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    EXPECT_EQ(relay.exitStatus(3000ms), 1);
    ::close(u);
}

// A destination that stops reading while a large frame is half written cannot be brought back in
// step, so the relay closes it; the sender carries on.
TEST_F(RelayTest, DestinationCutOffInsideAFrameIsClosed) {
    auto stuck = join(0xdd, 4096);
    auto a = join(0xaa);
    auto b = join(0xbb);
    auto c = join(0xcc);
    // Fill the destination's receive window and the relay's send buffer with large frames; one of
    // them is cut part way when the window closes.
    bytes big(65535, 0x5a);
    std::thread sender([&] {
        for (int i = 0; i < 64; ++i) a->send(frame(1, keyOf(0xdd), big));
    });
    auto start = clock_::now();
    // While the sender waits on the stalled destination, other clients are served at once.
    std::this_thread::sleep_for(500ms);
    b->send(frame(1, keyOf(0xcc), {1}));
    EXPECT_EQ(c->read(36, 1000ms), frame(1, keyOf(0xbb), {1}));
    EXPECT_LT(clock_::now() - start, 4000ms);
    EXPECT_EQ(relay->lineStarting("- dddddddd", 15000ms), "- dddddddd (relayed 0 data frames)");
    EXPECT_GE(clock_::now() - start, 4500ms);
    sender.join();
    // The sender is still registered and served.
    a->send(frame(4, keyOf(0xaa), {'x'}));
    EXPECT_EQ(a->read(36), frame(4, keyOf(0xaa), {'x'}));
    // What reached the destination is a run of whole frames and then one cut frame.
    bytes got = stuck->read(64 * 65570, 2000ms);
    bytes header = bytes{1} + keyOf(0xaa) + bytes{0xff, 0xff};
    std::size_t at = 0;
    while (got.size() - at >= header.size() + 65535) {
        auto h = got.begin() + static_cast<std::ptrdiff_t>(at);
        ASSERT_EQ(bytes(h, h + 35), header) << "at " << at;
        at += 35 + 65535;
    }
    EXPECT_GT(got.size() - at, 0u);
}

TEST_F(RelayTest, BadInputNeverStopsTheRelay) {
    // Garbage after a hello, an announced frame that never comes, a stop inside a header.
    {
        client garbage(port);
        bytes junk(5000);
        for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<std::uint8_t>(i * 131 + 17);
        garbage.send(keyOf(0x10) + junk);
        client oversized(port);
        oversized.send(keyOf(0x11) + bytes{1} + keyOf(0x11) + bytes{0xff, 0xff} + bytes(100, 1));
        client midHeader(port);
        midHeader.send(keyOf(0x12) + bytes(20, 0));
        std::this_thread::sleep_for(200ms);
    }
    // Thousands of connections opening and closing, some with a hello.
    for (int i = 0; i < 3000; ++i) {
        client c(port);
        if (i % 3 == 0) c.send(keyOf(static_cast<std::uint8_t>(i)));
        if (i % 5 == 0) {  // a reset rather than an orderly close
            linger l{1, 0};
            ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
    }
    // Still forwarding between two fresh clients.
    auto b = join(0xfb);
    auto a = join(0xfa);
    a->send(frame(1, keyOf(0xfb), {1, 2, 3}));
    EXPECT_EQ(b->read(38), frame(1, keyOf(0xfa), {1, 2, 3}));
}

TEST(RelayCrowded, RunningOutOfDescriptorsPausesAcceptingInsteadOfEnding) {
    auto port = freePort();
    relayProcess relay("127.0.0.1:" + std::to_string(port), 48);
    ASSERT_EQ(relay.line(), "relay listening on 127.0.0.1:" + std::to_string(port));
    {
        // More silent connections than the relay has descriptors for: some wait in the kernel's queue.
        std::vector<std::unique_ptr<client>> crowd;
        for (int i = 0; i < 80; ++i) crowd.push_back(std::make_unique<client>(port));
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(relay.exitStatus(0ms), std::nullopt) << "the relay ended when it ran out of descriptors";
    }
    // The crowd has gone; the relay is still there for new clients.
    auto join = [&](std::uint8_t fill) {
        auto c = std::make_unique<client>(port);
        c->send(keyOf(fill));
        EXPECT_TRUE(relay.lineStarting("+ " + shortOf(fill), 5000ms));
        return c;
    };
    auto b = join(0xeb);
    auto a = join(0xea);
    a->send(frame(1, keyOf(0xeb), {4, 5}));
    EXPECT_EQ(b->read(37), frame(1, keyOf(0xea), {4, 5}));
}

}  // namespace
