// relay, serve and dial as a user runs them on loopback: data both ways, the end of input in each
// direction, exit statuses and lines; key files and the public relay text; forwarding.
#include <fcntl.h>
#include <sys/stat.h>

#include "corvane/identity/address.h"
#include "corvane/relay/frame.h"
#include "corvane/tunnel/join.h"
#include "tunnel_fixture.h"

namespace e2e::tunnel {
namespace {

// Each test gets its own relay process and directory. The members are destroyed after the test
// body's locals, so the servers and clients a test starts are gone before their files are removed
// and the relay stops.
class tunnelTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test waits on a relay that never
    // came up.
    void SetUp() override { ASSERT_TRUE(relay.ready()); }

    // Flags go between the command and the address, which comes last: {"-port", "8"} gives `dial
    // -port 8 <address>`.
    std::vector<std::string> dialArgs(const std::string& address, std::vector<std::string> flags = {}) {
        std::vector<std::string> args{binary(), "dial"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back(address);
        return args;
    }

    // A FIFO whose writing end the test holds (so a reader never sees its end until the test says).
    int heldFifo(const std::string& name) {
        auto path = dir / name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // Opening for both reading and writing returns at once, where a write-only open would wait
        // for a reader. Close-on-exec keeps the descriptor out of the children: a copy there would
        // hold the FIFO open after the test closes its own. The caller must close the returned
        // descriptor.
        int holder = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // EXPECT, not ASSERT: gtest's fatal assertions return without a value, so they don't
        // compile in a function that returns an int.
        EXPECT_GE(holder, 0);
        return holder;
    }

    relayRun relay;
    scratchDir dir{"corvane-tunnel"};
};

TEST_F(tunnelTest, DialAndServeCarryBothWaysAndEndWithTheirInputs) {
    // The size is a multiple of 8, so randomBytes fills it to the last byte, and the fixed seed
    // gives the same bytes on each run.
    const std::string toServer = randomBytes(3 << 20, 1), toClient = "from the server\n";
    writeWhole(dir / "server.in", toClient);
    // -port 22 and 65536 + 22 name the same tunnel port.
    serveRun server({"-relay", relay.address(), "-port", "22"}, (dir / "server.in").string(), (dir / "server.out").string());
    ASSERT_TRUE(server.line) << "no listening line";
    EXPECT_TRUE(server.before.empty());
    EXPECT_TRUE(server.line->starts_with("🐈 listening (new address, udp "));

    // 65558 is 65536 + 22, so it must reach the server's port 22; taken as a different port it
    // would be refused, as port 8 is in DialFailuresAreItsLastLine.
    auto client = runProgram(dialArgs(server.address, {"-port", "65558"}), toServer, 60s);
    EXPECT_EQ(client.status, 0);
    EXPECT_EQ(client.err, "");
    EXPECT_EQ(client.out, toClient);

    // serveRun stops reading at the listening line, so the next line is still waiting here.
    auto joined = server.p.readErrLine(5s);
    ASSERT_TRUE(joined);
    EXPECT_TRUE(std::regex_match(*joined, std::regex("peer [0-9a-f]{8} joined"))) << *joined;
    EXPECT_EQ(server.p.wait(10s), 0);
    EXPECT_FALSE(server.p.readErrLine(1s)) << "the server said more";
    // Compared only after the server has exited, when nothing more can be written to the file.
    EXPECT_TRUE(sameBytes(readWhole(dir / "server.out"), toServer));
}

TEST_F(tunnelTest, EachEndOfInputIsSeenAndDialWaitsForTheServersEnd) {
    // The server's input is a FIFO the test holds open: the client's end of input reaches the
    // server while the server still has more to say, and dial ends only after the server has ended.
    auto fifo = dir / "server.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer, opened so that the server's side does not block, and kept from the children.
    int holder = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    writeWhole(dir / "client.in", "question\n");
    serveRun server({"-relay", relay.address()}, fifo.string(), (dir / "server.out").string());
    ASSERT_TRUE(server.line);
    childProcess client(redirected(dialArgs(server.address), (dir / "client.in").string(), (dir / "client.out").string()));

    // The server is still running, so its output file is polled. The loop also ends at the limit,
    // and the check after it tells the two cases apart.
    auto end = steady::now() + 20s;
    while (readWhole(dir / "server.out") != "question\n" && steady::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(readWhole(dir / "server.out"), "question\n");
    // The client's input file ended right after "question\n", so only the server's open side can
    // be keeping dial alive here.
    EXPECT_FALSE(client.wait(500ms)) << "dial ended while the server was still sending";

    // The bytes stay in the FIFO for the server to read. Closing the holder, the last writer, then
    // gives the server its end of input after "answer\n".
    ASSERT_EQ(::write(holder, "answer\n", 7), 7);
    ::close(holder);
    EXPECT_EQ(client.wait(20s), 0);
    EXPECT_EQ(server.p.wait(20s), 0);
    EXPECT_EQ(readWhole(dir / "client.out"), "answer\n");
}

TEST_F(tunnelTest, StdioModeCarriesOneConnectionAndEndsWithIt) {
    // Both inputs are held open so that neither side of the first connection can end before the
    // second client has had its turn.
    int serverIn = heldFifo("server.fifo"), firstIn = heldFifo("first.fifo");
    serveRun server({"-relay", relay.address()}, (dir / "server.fifo").string(), (dir / "server.out").string());
    ASSERT_TRUE(server.line);
    childProcess first(redirected({binary(), "dial", server.address}, (dir / "first.fifo").string(), (dir / "first.out").string()));
    ASSERT_EQ(::write(firstIn, "one\n", 4), 4);
    auto end = steady::now() + 20s;
    while (readWhole(dir / "server.out") != "one\n" && steady::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(readWhole(dir / "server.out"), "one\n");

    // A second client while the first connection lasts: it may join, but nothing of it is carried.
    writeWhole(dir / "second.in", "two\n");
    childProcess second(redirected({binary(), "dial", server.address}, (dir / "second.in").string(), (dir / "second.out").string()));
    // That something does not happen can't be polled for, so the second client gets a fixed time
    // in which a wrongly carried "two\n" would show up.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(readWhole(dir / "server.out"), "one\n");

    ::close(firstIn);
    ::close(serverIn);
    EXPECT_EQ(first.wait(20s), 0);
    EXPECT_EQ(server.p.wait(20s), 0) << "serve did not end with its one connection";
    // Checked again after the exit: the second client's bytes must not slip in while the first
    // connection closes either.
    EXPECT_EQ(readWhole(dir / "server.out"), "one\n");
}

TEST_F(tunnelTest, AClosedPipeOnStandardOutputEndsDialAndServe) {
    // `... | head -c 5` with an input that never ends: once head has gone, the next write to standard
    // output fails, and that must end the program, not only its output.
    writeWhole(dir / "bulk", randomBytes(4 << 20, 7));
    // Builds `{ "$0" "$1" ... < 'in'; echo $? > 'status'; } | head -c 5 > /dev/null`. A pipeline's
    // own status is that of head, so the program's status goes to a file. There is no exec,
    // because the shell must outlive the program to write it. Standard error stays outside the
    // pipe, for the test to read.
    auto intoHead = [&](std::vector<std::string> args, const std::string& in, const std::string& status) {
        std::string script = "{ \"$0\"";
        for (std::size_t i = 1; i < args.size(); ++i) script += " \"$" + std::to_string(i) + "\"";
        script += " < '" + in + "'; echo $? > '" + status + "'; } | head -c 5 > /dev/null";
        std::vector<std::string> cmd{"/bin/sh", "-c", script};
        cmd.insert(cmd.end(), args.begin(), args.end());
        return cmd;
    };
    const std::string brokenPipe = "write stdout: " + std::error_code(EPIPE, std::system_category()).message();
    {
        SCOPED_TRACE("dial");
        // dial's input never ends, so only the failed write can end it. The server's 4 MiB is far
        // more than head and the pipe's buffer take, so dial is still writing when head has gone.
        int held = heldFifo("dial.fifo");
        serveRun server({"-relay", relay.address()}, (dir / "bulk").string(), "/dev/null");
        ASSERT_TRUE(server.line);
        const auto status = (dir / "dial.status").string();
        childProcess dial(intoHead({binary(), "dial", server.address}, (dir / "dial.fifo").string(), status));
        EXPECT_TRUE(dial.wait(30s)) << "dial still runs after its reader has gone";
        EXPECT_EQ(dial.readErrLine(1s), brokenPipe);
        EXPECT_EQ(readWhole(status), "1\n");
        ::close(held);
    }
    {
        SCOPED_TRACE("serve");
        int held = heldFifo("serve.fifo");
        const auto status = (dir / "serve.status").string();
        // serveRun would redirect the output itself, so serve is started directly and its
        // listening line is matched here. The roles are swapped: dial now sends the bulk data and
        // serve has the endless input.
        childProcess serve(intoHead({binary(), "serve", "-relay", relay.address()}, (dir / "serve.fifo").string(), status));
        static const std::regex listening("🐈 listening \\(new address, udp [0-9]+\\): (cv[A-Za-z0-9_-]+)");
        auto line = lineMatching(serve, listening, nullptr);
        ASSERT_TRUE(line);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(*line, m, listening));
        childProcess dial(redirected({binary(), "dial", m[1]}, (dir / "bulk").string(), "/dev/null"));
        EXPECT_TRUE(serve.wait(30s)) << "serve still runs after its reader has gone";
        // serve may log other lines first, such as the one for the joined peer, so everything is
        // drained and only the last line is compared.
        std::vector<std::string> lines;
        while (auto l = serve.readErrLine(1s)) lines.push_back(*l);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), brokenPipe);
        EXPECT_EQ(readWhole(status), "1\n");
        ::close(held);
    }
}

TEST_F(tunnelTest, TheUdpPortIsTheOneAskedForAndAnImpossibleOneIsRefused) {
    const auto udp = freePort();
    serveRun server({"-relay", relay.address(), "-udp-port", std::to_string(udp)});
    ASSERT_TRUE(server.line);
    EXPECT_TRUE(server.line->starts_with("🐈 listening (new address, udp " + std::to_string(udp) + "): ")) << *server.line;
    // 70000 is above 65535, the highest UDP port.
    auto refused = runProgram({binary(), "serve", "-relay", relay.address(), "-udp-port", "70000"}, "", 90s);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "listen udp :70000: invalid port\n");
}

TEST_F(tunnelTest, TheAdvertisedEndpointLeadsTheServersCallMeMaybe) {
    // The test plays the relay and a client. It answers no discovery request, so the server learns no
    // public endpoint: the advertised endpoint must then be the first candidate, before the interfaces.
    int ln = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the kernel picks a free one, which getsockname reads back for the
    // -relay flag.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(ln, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len);
    serveRun server({"-relay", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "-endpoint", "203.0.113.9:4242"});
    ASSERT_TRUE(server.line);
    // The server may connect before this call: the listening socket's backlog holds the connection
    // until it is accepted.
    int c = ::accept(ln, nullptr, nullptr);
    ::close(ln);
    ASSERT_GE(c, 0);
    const auto deadline = steady::now() + 20s;
    // Returns fewer than n bytes when the peer ends, a read fails or the shared deadline passes,
    // so callers check the size. No read asks for more than is still missing, so the next frame's
    // bytes stay in the socket.
    auto readExact = [&](std::size_t n) {
        std::string got;
        while (got.size() < n && steady::now() < deadline) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            auto r = ::recv(c, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    };
    ASSERT_EQ(readExact(32).size(), 32u);  // the hello

    auto address = corvane::parseAddr(server.address);
    ASSERT_TRUE(address);
    corvane::key client{base::randomKey()};
    auto proof = corvane::meowProof(address->psk, client);
    std::string meow(1, static_cast<char>(corvane::frameMeow));
    meow.append(reinterpret_cast<const char*>(client.bytes.data()), client.bytes.size());
    // The length takes two bytes, high byte first. The high byte is fixed at 0, so the proof must
    // be shorter than 256 bytes. The braces build a two-character string; a "\0" literal would be
    // taken as empty.
    meow += std::string{'\0', static_cast<char>(proof.size())};
    meow.append(reinterpret_cast<const char*>(proof.data()), proof.size());
    ASSERT_EQ(::send(c, meow.data(), meow.size(), MSG_NOSIGNAL), static_cast<ssize_t>(meow.size()));

    std::optional<std::string> candidates;
    while (!candidates && steady::now() < deadline) {
        auto header = readExact(corvane::frameHeaderSize);
        if (header.size() < corvane::frameHeaderSize) break;
        // The casts keep bytes of 128 and above from turning negative where char is signed. Bytes
        // 1 and 44 give 1 << 8 | 44 = 300.
        auto size = static_cast<std::size_t>(static_cast<std::uint8_t>(header[33]) << 8 | static_cast<std::uint8_t>(header[34]));
        // The payload is read for every frame type, wanted or not, since the next header starts
        // right after it.
        auto payload = readExact(size);
        if (header[0] == corvane::frameCallMe) candidates = payload;
    }
    ::close(c);
    ASSERT_TRUE(candidates) << "no call-me-maybe from the server";
    // Candidates are separated by commas. With just one, find returns npos and substr takes the
    // whole text.
    EXPECT_EQ(candidates->substr(0, candidates->find(',')), "203.0.113.9:4242") << *candidates;
}

TEST_F(tunnelTest, KeyFileKeepsTheAddressAndThePublicRelayGoesIntoIt) {
    // The "keys" directory does not exist yet: the server has to create it along with the file.
    auto keyPath = (dir / "keys" / "server.key").string();
    std::string first;
    {
        serveRun server({"-relay", relay.address(), "-key", keyPath, "-public-relay", "relay.example.net:7000"});
        ASSERT_TRUE(server.line);
        EXPECT_EQ(server.before, std::vector<std::string>{"created key file " + keyPath});
        EXPECT_TRUE(server.line->starts_with("🐈 listening (saved key, udp "));
        first = server.address;
    }
    auto parsed = corvane::parseAddr(first);
    ASSERT_TRUE(parsed);
    // The address carries the -public-relay text, though the server itself connects through the
    // -relay one.
    EXPECT_EQ(parsed->relay, "relay.example.net:7000");
    struct stat st{};
    ASSERT_EQ(::stat(keyPath.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    serveRun again({"-relay", relay.address(), "-key", keyPath, "-public-relay", "relay.example.net:7000"});
    ASSERT_TRUE(again.line);
    // The key file exists now, so the "created key file" line must not come again.
    EXPECT_TRUE(again.before.empty());
    EXPECT_EQ(again.address, first);
    auto addr = runProgram({binary(), "addr", "-key", keyPath, "-public-relay", "relay.example.net:7000"});
    EXPECT_EQ(addr.out, first + "\n");

    serveRun fresh({"-relay", relay.address()});
    ASSERT_TRUE(fresh.line);
    EXPECT_NE(fresh.address, first);
    EXPECT_EQ(corvane::parseAddr(fresh.address)->relay, relay.address());
}

TEST_F(tunnelTest, ForwardModeCarriesConcurrentConnections) {
    constexpr std::size_t size = 1 << 20;
    // The target closes after echoing as many bytes as each client sends, so a full echo is also
    // the end of the connection.
    echoTarget target(size);
    serveRun server({"-relay", relay.address(), "-forward", target.address()});
    ASSERT_TRUE(server.line);
    std::vector<std::thread> clients;
    // Sized before the threads start, so the vector never reallocates under them. Each thread
    // writes only its own slot, and the slots are read after the joins, so no lock is needed.
    std::vector<runResult> results(6);
    for (std::size_t i = 0; i < results.size(); ++i)
        clients.emplace_back([&, i] { results[i] = runProgram(dialArgs(server.address), randomBytes(size, 10 + i), 90s); });
    for (auto& t : clients) t.join();
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].status, 0);
        // Each client has its own seed, 10 to 15, so bytes that crossed between connections would
        // show as a difference.
        EXPECT_TRUE(sameBytes(results[i].out, randomBytes(size, 10 + i)));
    }
    EXPECT_EQ(target.accepted(), 6);
    EXPECT_FALSE(server.p.wait(0ms)) << "forward mode ended";
}

TEST_F(tunnelTest, ARefusingTargetCostsOnlyItsConnection) {
    auto closedPort = freePort();
    serveRun server({"-relay", relay.address(), "-forward", "127.0.0.1:" + std::to_string(closedPort)});
    ASSERT_TRUE(server.line);
    // The second round shows that the server still accepts clients after the first refusal.
    for (int round = 0; round < 2; ++round) {
        auto client = runProgram(dialArgs(server.address), "", 90s);
        // The refusal is the server's to report: dial sees a connection that ends without data and
        // exits with 0.
        EXPECT_EQ(client.status, 0);
        EXPECT_EQ(client.out, "");
        std::vector<std::string> lines;
        auto line = lineMatching(server.p, std::regex("forward: .*"), &lines, 10s);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, "forward: dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": Connection refused");
    }
    EXPECT_FALSE(server.p.wait(0ms));
}

TEST_F(tunnelTest, DialFailuresAreItsLastLine) {
    // Nothing but the address is needed to reject it: no relay is tried.
    auto bad = runProgram(dialArgs("cvnot-really"), "", 90s);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "not a corvane address\n");

    auto noRelayPort = freePort();
    corvane::cvAddr nowhere{{}, {}, "127.0.0.1:" + std::to_string(noRelayPort)};
    auto unreachable = runProgram(dialArgs(nowhere.string()), "", 90s);
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.err, "relay: dial tcp 127.0.0.1:" + std::to_string(noRelayPort) + ": Connection refused\n");

    // The server is up but listens on tunnel port 7, so dialling 8 is refused at once instead of
    // running into the no-answer limit of the next test.
    serveRun server({"-relay", relay.address(), "-port", "7"});
    ASSERT_TRUE(server.line);
    auto wrongPort = runProgram(dialArgs(server.address, {"-port", "8"}), "", 90s);
    EXPECT_EQ(wrongPort.status, 1);
    EXPECT_EQ(wrongPort.err, "connection refused\n");
}

TEST_F(tunnelTest, DialGivesUpAfterTenSecondsWithoutAServer) {
    corvane::cvAddr absent{{}, {}, relay.address()};
    absent.pub.bytes[0] = 1;  // a key no node holds
    auto start = steady::now();
    auto client = runProgram(dialArgs(absent.string()), "", 90s);
    auto took = steady::now() - start;
    EXPECT_EQ(client.status, 1);
    EXPECT_EQ(client.err, "no answer from server (wrong address, or server offline)\n");
    // The lower bound shows that dial did not give up early; the upper one leaves 15 s for
    // starting the process and for a loaded machine.
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 25s);
}

}  // namespace
}  // namespace e2e::tunnel
