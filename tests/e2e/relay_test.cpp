// The `relay` command forwarding as users meet it: the built binary on loopback, real TCP and UDP sockets.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <thread>

#include "relay_process.h"

namespace {

using namespace e2e;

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
        // Keys below 0xf0, so that no registration line of theirs can pass for the fresh clients' below.
        if (i % 3 == 0) c.send(keyOf(static_cast<std::uint8_t>(i % 0xf0)));
        if (i % 5 == 0) {  // a reset rather than an orderly close
            linger l{1, 0};
            ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
    }
    // Still forwarding between two fresh clients (registered once a frame to themselves comes back).
    auto b = joinQuietly(port, 0xfb);
    auto a = joinQuietly(port, 0xfa);
    ASSERT_TRUE(a && b);
    a->send(frame(1, keyOf(0xfb), {1, 2, 3}));
    EXPECT_EQ(b->read(38), frame(1, keyOf(0xfa), {1, 2, 3}));
}

}  // namespace
