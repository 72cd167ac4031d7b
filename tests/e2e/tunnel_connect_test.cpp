// connect as a user runs it on loopback: the "ready" and "path" events, many connections carried at
// once, and every failure as the process's one last line.
#include "corvane/identity/address.h"
#include "tunnel_fixture.h"

namespace e2e::tunnel {
namespace {

class connectTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // relay that did not come up.
    void SetUp() override { ASSERT_TRUE(relay.ready()); }
    relayRun relay;
};

TEST_F(connectTest, ReadyThenEveryConnectionCarriedIntact) {
    constexpr std::size_t size = 256 << 10;
    constexpr std::size_t connections = 32;
    // The target is told the length each connection will send: 256 KiB here, 5 for "hello" in the
    // next test.
    echoTarget target(size);
    serveRun server({"-relay", relay.address(), "-forward", target.address()});
    ASSERT_TRUE(server.line);
    connectRun client(server.address);
    ASSERT_TRUE(client.waitReady()) << (client.other.empty() ? "(nothing)" : client.other.front());
    EXPECT_EQ(client.host, "127.0.0.1");

    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed; the results are read after the joins.
    std::vector<std::string> got(connections);
    std::vector<std::thread> users;
    // Each connection sends bytes from its own seed, 100 to 131, so data that crossed from one
    // connection to another would not match. The expected bytes are made again from the seed in
    // the check below.
    for (std::size_t i = 0; i < connections; ++i)
        users.emplace_back([&, i] { got[i] = exchange("127.0.0.1", client.port, randomBytes(size, 100 + i), false); });
    for (auto& u : users) u.join();
    for (std::size_t i = 0; i < connections; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(sameBytes(got[i], randomBytes(size, 100 + i)));
    }
    // One more: the test connection before "ready", closed at once without a byte, is forwarded too.
    EXPECT_EQ(target.accepted(), static_cast<int>(connections) + 1);

    ASSERT_TRUE(client.waitDirect()) << (client.other.empty() ? "" : client.other.front());
    // A path may come back later, but the same path twice in a row would be an event without a
    // change.
    for (std::size_t i = 1; i < client.paths.size(); ++i) EXPECT_NE(client.paths[i], client.paths[i - 1]);
    // A wait of zero only looks: an empty result means the process is still running.
    EXPECT_FALSE(client.p.wait(0ms)) << "connect ended";
}

TEST_F(connectTest, AnIpv6LoopbackListenerAndTheLocalClientClosingFirst) {
    echoTarget target(5);
    serveRun server({"-relay", relay.address(), "-forward", target.address()});
    ASSERT_TRUE(server.line);
    connectRun client(server.address, {"-listen", "[::1]:0"});
    ASSERT_TRUE(client.waitReady());
    // The reported host keeps its brackets, while the exchange below takes the bare address.
    EXPECT_EQ(client.host, "[::1]");
    // The local client ends its sending side first; the echo still comes back whole and the
    // connection ends when the target ends its side.
    EXPECT_EQ(exchange("::1", client.port, "hello", true, 20s), "hello");
}

TEST_F(connectTest, FailuresAreTheOneLastLine) {
    // This one server, on tunnel port 7, serves all the rows that reach it, so it has to outlive
    // each client that fails.
    serveRun server({"-relay", relay.address(), "-port", "7"});
    ASSERT_TRUE(server.line);
    // Nothing listens on this port, so dialling it as a relay is refused at once.
    auto noRelayPort = freePort();
    const std::string unreachable = corvane::cvAddr{{}, {}, "127.0.0.1:" + std::to_string(noRelayPort)}.string();
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(busy, 1);
    // The bind left the port at 0 for the kernel to choose, so it is read back here. The socket
    // stays open until the rows are done, which keeps the port taken.
    socklen_t len = sizeof a;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string busyListen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    struct row {
        std::vector<std::string> args;
        std::string line;
        bool reachesTheServer;  // its output may then hold path events, never "ready"
    };
    // The rows also fix the order of the checks. The first has both a bad listener and a bad
    // address, and the listener is reported. The last two have a listener that cannot be opened,
    // yet that shows only after the server was reached.
    const std::vector<row> rows{
        {{"-listen", "localhost:0", "garbage"}, "connect listener must be loopback", false},
        {{"-port", "0", server.address}, "invalid tunnel port", false},
        {{"not-an-address"}, "not a corvane address", false},
        {{unreachable}, "relay: dial tcp 127.0.0.1:" + std::to_string(noRelayPort) + ": Connection refused", false},
        {{"-port", "8", server.address}, "connection refused", true},
        {{"-port", "7", "-listen", "127.0.0.1:no-such-service", server.address},
         "listen tcp 127.0.0.1:no-such-service: Service not found", true},
        {{"-port", "7", "-listen", busyListen, server.address},
         "listen tcp " + busyListen + ": Address already in use", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        std::vector<std::string> args{binary(), "connect"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        auto result = runProgram(args, "", 90s);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, r.line + "\n");
        // Before the server is reached there is no path to report, so standard output must be
        // empty; afterwards only "ready" is ruled out.
        if (!r.reachesTheServer) {
            EXPECT_EQ(result.out, "");
        }
        EXPECT_EQ(result.out.find("ready"), std::string::npos);
    }
    ::close(busy);
}

TEST_F(connectTest, NoServerMeansNoAnswerAfterTenSecondsAndNoEvent) {
    corvane::cvAddr absent{{}, {}, relay.address()};
    // Sets a key that no server in this test holds. The relay itself is running, so the failure is
    // the silent peer and not the relay connection.
    absent.pub.bytes[0] = 2;
    auto start = steady::now();
    auto result = runProgram({binary(), "connect", absent.string()}, "", 90s);
    auto took = steady::now() - start;
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "peer did not answer\n");
    EXPECT_EQ(result.out, "");
    // The clock starts before the process does, so the ten seconds need no slack below; the upper
    // bound leaves room for starting up and logging in.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 25s);
}

}  // namespace
}  // namespace e2e::tunnel
