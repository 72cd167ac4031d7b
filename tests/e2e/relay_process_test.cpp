// The relay process as a whole: how it starts, how it ends, and what a crowd or a stalled reader of
// its standard error does to it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <memory>
#include <thread>

#include "relay_process.h"

namespace {

using namespace e2e;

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

// A reader of the relay's standard error that stops reading does not stop the relay: hundreds of
// log lines later it still forwards between registered clients, and the lines come out once the
// reader drains them.
TEST(RelayLogging, StalledStandardErrorDoesNotStopForwarding) {
    auto port = freePort();
    relayProcess relay("127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(relay.line(), "relay listening on 127.0.0.1:" + std::to_string(port));
    relay.shrinkErrorPipe();
    // 300 clients that register and leave: 600 lines, many times what the pipe holds.
    for (int i = 0; i < 300; ++i) {
        client c(port);
        auto k = keyOf(static_cast<std::uint8_t>(i % 0xf0));
        c.send(k + frame(9, k, {}));
        c.read(35, 200ms);
    }
    auto b = joinQuietly(port, 0xfb);
    auto a = joinQuietly(port, 0xfa);
    ASSERT_TRUE(a && b) << "the relay stopped registering clients";
    a->send(frame(1, keyOf(0xfb), {1, 2, 3}));
    EXPECT_EQ(b->read(38), frame(1, keyOf(0xfa), {1, 2, 3}));
    EXPECT_TRUE(relay.lineStarting("+ fafafafa", 10000ms));
}

// Calls `visit` with a copy of each socket descriptor of the process (closed after the call); false when
// the process's descriptors cannot be reached.
template <class Visit>
bool forEachSocketOf(int pid, Visit visit) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return false;
    for (int target = 3; target < 64; ++target) {
        int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0));
        if (fd < 0) continue;
        int type = 0;
        socklen_t len = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) visit(fd, type);
        ::close(fd);
    }
    ::close(pidfd);
    return true;
}

std::uint16_t localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return 0;
}

// Shuts the relay's listening socket down, so that its next accept fails.
bool breakListener(int pid, std::uint16_t port) {
    bool done = false;
    forEachSocketOf(pid, [&](int fd, int type) {
        int listening = 0;
        socklen_t len = sizeof listening;
        if (type == SOCK_STREAM && localPort(fd) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
            done = ::shutdown(fd, SHUT_RD) == 0;
    });
    return done;
}

// With port 0 the listener and the UDP socket each get a port of their own; the log line shows the
// TCP port, and discovery answers on the UDP port that the relay really opened.
TEST(RelayStart, PortZeroDiscoveryAnswersOnTheUdpPortItOpened) {
    relayProcess relay("127.0.0.1:0");
    auto line = relay.line();
    ASSERT_TRUE(line && line->starts_with("relay listening on 127.0.0.1:")) << line.value_or("");
    auto tcpPort = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
    // The UDP socket opens just after the line: look until it is there.
    std::uint16_t udpPort = 0;
    for (int attempt = 0; attempt < 100 && udpPort == 0; ++attempt) {
        if (!forEachSocketOf(relay.pid(), [&](int fd, int type) {
                if (type == SOCK_DGRAM) udpPort = localPort(fd);
            }))
            GTEST_SKIP() << "cannot reach the relay's sockets (pidfd_getfd)";
        if (udpPort == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(udpPort, 0);
    EXPECT_NE(tcpPort, 0);

    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{1, 0};
    ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto to = loopback(udpPort);
    std::string request = "cvstun?ABCDEFGH";
    ::sendto(u, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char reply[128];
    auto n = ::recv(u, reply, sizeof reply, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(reply, static_cast<std::size_t>(n)), "cvstun!ABCDEFGH127.0.0.1:" + std::to_string(localPort(u)));
    ::close(u);
}

// An accept that fails for good ends the relay with one fatal line naming what failed, and nothing
// after the failure runs: no "-" line for the clients still registered.
TEST(RelayStart, FailedAcceptIsOneFatalLineAndNothingElse) {
    auto port = freePort();
    relayProcess relay("127.0.0.1:" + std::to_string(port));
    ASSERT_EQ(relay.line(), "relay listening on 127.0.0.1:" + std::to_string(port));
    client b(port);
    b.send(keyOf(0xbb));
    ASSERT_TRUE(relay.lineStarting("+ bbbbbbbb"));
    if (!breakListener(relay.pid(), port)) GTEST_SKIP() << "cannot reach the relay's listener (pidfd_getfd)";
    EXPECT_EQ(relay.line(), "accept tcp 127.0.0.1:" + std::to_string(port) + ": Invalid argument");
    EXPECT_EQ(relay.exitStatus(3000ms), 1);
    EXPECT_EQ(relay.line(100ms), std::nullopt);
}

// A port is 0 to 65535 in decimal digits (or a service name); nothing else is read as one.
TEST(RelayStart, ListenPortsOutOfRangeOrMalformedFail) {
    for (std::string listen : {":70000", ":65536", ":4294967296", "127.0.0.1: 80", ":+80", ":-1", ":0x50", "127.0.0.1:"}) {
        SCOPED_TRACE(listen);
        auto result = runProgram({binary(), "relay", "-listen", listen}, "", 3000ms);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "listen tcp " + listen + ": address " + listen + ": invalid port\n");
    }
}

}  // namespace
