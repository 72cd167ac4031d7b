// Forwarding as real servers meet it: a target that serves one connection at a time behind serve
// -forward and connect, a client that is killed mid-connection, a target that ends its side while the
// tunnel side still sends, and connect while the server cannot be reached.
#include <csignal>

#include "tunnel_fixture.h"

namespace e2e::tunnel {
namespace {

class forwardTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(relay.ready()); }

    // A loopback connection to connect's listener, or -1.
    static int dialLoopback(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        ::close(fd);
        return -1;
    }

    relayRun relay;
};

TEST_F(forwardTest, ATargetThatServesOneConnectionAtATimeServesEveryClientInTurn) {
    serialTarget target;
    serveRun server({"-relay", relay.address(), "-forward", target.address()});
    ASSERT_TRUE(server.line);
    connectRun client(server.address);
    ASSERT_TRUE(client.waitReady()) << (client.other.empty() ? "(nothing)" : client.other.front());
    // connect's test connection sends nothing and closes: the target must see its end, or it waits on
    // it for ever and never serves the next client.
    EXPECT_TRUE(target.idleAfter(1, 15s)) << "the test connection is still open at the target";
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string request = "request " + std::to_string(i);
        EXPECT_EQ(exchange("127.0.0.1", client.port, request + "\n", true, 30s), "answer to " + request + "\n");
    }
    EXPECT_TRUE(target.idleAfter(4, 15s));
}

TEST_F(forwardTest, AClientKilledMidConnectionLeavesNoConnectionAtTheTarget) {
    serialTarget target;
    serveRun server({"-relay", relay.address(), "-forward", target.address()});
    ASSERT_TRUE(server.line);
    connectRun client(server.address);
    ASSERT_TRUE(client.waitReady());
    ASSERT_TRUE(target.idleAfter(1, 15s));
    // Half a request, then the client process dies: its kernel ends the connection for it.
    childProcess user({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/$0; printf 'half a req' >&3; exec sleep 600",
                       std::to_string(client.port)});
    auto end = steady::now() + 20s;
    while (!(target.busy() && target.accepted() == 2) && steady::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(target.busy()) << "the client never reached the target";
    user.kill();
    EXPECT_TRUE(target.idleAfter(2, 15s)) << "the target still holds the dead client's connection";
}

TEST_F(forwardTest, WhenTheTargetEndsItsSideTheTunnelConnectionEndsAtOnce) {
    // dial's input never ends: only the end of the tunnel connection can end dial.
    echoTarget target(1000);
    serveRun server({"-relay", relay.address(), "-forward", target.address()});
    ASSERT_TRUE(server.line);
    childProcess dial(redirected({binary(), "dial", server.address}, "/dev/zero", "/dev/null"));
    EXPECT_TRUE(dial.wait(30s)) << "dial still runs: the tunnel connection outlived its target";
    EXPECT_EQ(target.accepted(), 1);
}

TEST_F(forwardTest, AConnectionWhileTheServerIsGoneIsClosedAndTheListenerGoesOn) {
    echoTarget target(1 << 20);
    std::optional<serveRun> server;
    server.emplace(std::vector<std::string>{"-relay", relay.address(), "-forward", target.address()});
    ASSERT_TRUE(server->line);
    connectRun client(server->address);
    ASSERT_TRUE(client.waitReady());
    server.reset();  // the server process is killed
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int fd = dialLoopback(client.port);
        ASSERT_GE(fd, 0) << "the listener stopped accepting";
        // Closed without a byte once the tunnel dial gives up (15 s); a margin for loaded machines.
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 30000), 1);
        char byte;
        EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
        ::close(fd);
    }
    EXPECT_FALSE(client.p.wait(0ms)) << "connect ended";
}

}  // namespace
}  // namespace e2e::tunnel
