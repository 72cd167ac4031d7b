// The join handshake on a real node against a relay stand-in: the proof, the server's handler and
// the client's loop on a driven clock.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "corvane/node/limits.h"
#include "corvane/node/node_fixture.h"
#include "corvane/tunnel/join.h"

namespace corvane::nodetest {
namespace {

// Tests the join handshake from both ends, with the test playing the other side through the relay.
// For the server, joinTest installs joinHandler on a node, delivers meow frames and checks the
// answers, the peer table and joinLogs. For the client, clientJoinTest runs joinServer as a
// coroutine, counts its requests in relay.frames and reads its result from outcome. Tests move
// time with advance(), and wait with runUntil for the node to catch up before they count frames.
TEST(meowProof, IsTheHmacOfTheClientKeyUnderThePresharedKey) {
    key psk, client;
    for (std::uint8_t i = 0; i < 32; ++i) {
        psk.bytes[i] = i;
        client.bytes[i] = static_cast<std::uint8_t>(32 + i);
    }
    EXPECT_EQ(base::hexEncode(meowProof(psk, client)), "62215de7bddcea7e2c4047ff6bb94f8d18262fc8b3f3648134bb7d44158ff84d");
}

// Handed to makeNode as the source of local endpoints: one fixed address at the given port,
// whatever interfaces the test machine has.
std::vector<udpEndpoint> oneLanAddress(std::uint16_t port) { return {{asio::ip::make_address("192.168.1.20"), port}}; }

class joinTest : public nodeTest {
protected:
    // The server side: the node under test with the join handler installed, started.
    node& makeServer() {
        auto& n = makeNode(false, oneLanAddress);
        // Set before start(), so that the node never runs without its handler. The line arrives as
        // a view and is copied into joinLogs, which outlives the call.
        n.onMeow = joinHandler(n, psk, [this](std::string_view line) { joinLogs.emplace_back(line); });
        n.start();
        return n;
    }

    // The next frame of the given type; frames of other types (the maintenance loop's) are skipped.
    frame nextOf(std::uint8_t type) {
        for (;;) {
            auto f = nextFrame();
            // A frame of type 0 ends the search as well, so callers check the fields of what they
            // get.
            if (f.type == type || f.type == 0) return f;
        }
    }
    // A total over all frames the relay holds, not just new ones. It does not wait, so a test must
    // first wait for the node to act.
    std::size_t countOf(std::uint8_t type) const {
        return static_cast<std::size_t>(
            std::count_if(relay.frames.begin(), relay.frames.end(), [&](const frame& f) { return f.type == type; }));
    }

    // Drawn anew for each test, since the framework builds a new fixture every time. Both sides of
    // the handshake use it.
    key psk = randomKey();
    std::vector<std::string> joinLogs;
};

TEST_F(joinTest, WrongProofsAreLoggedAndGetNoAnswer) {
    auto& n = makeServer();
    key client = randomKey();
    auto proof = meowProof(psk, client);
    auto otherPsk = meowProof(randomKey(), client);
    // An empty payload, a proof one byte short, one with a byte too many, and one of full length
    // under another key. Comparing only the common prefix would let the first three through.
    const std::vector<std::vector<std::uint8_t>> payloads{
        {},
        {proof.begin(), proof.end() - 1},
        [&] { std::vector<std::uint8_t> v(proof.begin(), proof.end()); v.push_back(0); return v; }(),
        {otherPsk.begin(), otherPsk.end()},
    };
    // One window of the log limit apart, so that each is written.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        relay.deliver(frameMeow, client, payloads[i]);
        // Wait for the line before moving the clock; otherwise several frames could fall into one
        // window and lose lines to the limit.
        ASSERT_TRUE(runUntil([&] { return joinLogs.size() == i + 1; }));
        advance(logLineWindow);
    }
    for (const auto& line : joinLogs) EXPECT_EQ(line, "ignoring meow from " + client.shortString() + ": wrong proof");
    // A proof for another client's key does not admit this one either.
    relay.deliver(frameMeow, client, meowProof(psk, randomKey()));
    // Four payloads and this proof make five lines. The fifth shows that the last frame was
    // handled, so the checks below do not look too early.
    ASSERT_TRUE(runUntil([&] { return joinLogs.size() == payloads.size() + 1; }));
    EXPECT_EQ(countOf(frameMeowed), 0u);
    EXPECT_FALSE(n.table().peers.contains(client));
}

TEST_F(joinTest, WrongProofLinesAreLimitedPerKeyAndCounted) {
    (void)makeServer();
    key client = randomKey(), witness = randomKey();
    const std::vector<std::uint8_t> wrong(32, 0);
    const std::string line = "ignoring meow from " + client.shortString() + ": wrong proof";
    for (int i = 0; i < 20; ++i) relay.deliver(frameMeow, client, wrong);
    relay.deliver(frameMeow, witness, meowProof(psk, witness));  // handled after all of them
    // The clock stands still here, so all twenty frames share one window. Beyond the
    // logLinesPerKey lines written come two more: the count of those held back, then the witness's
    // own line, which the other key's used-up limit does not stop.
    ASSERT_TRUE(runUntil([&] { return joinLogs.size() == logLinesPerKey + 2; }));
    std::vector<std::string> want(logLinesPerKey, line);
    want.push_back(std::to_string(20 - logLinesPerKey) + " lines suppressed");
    want.push_back("peer " + witness.shortString() + " joined");
    EXPECT_EQ(joinLogs, want);
}

TEST_F(joinTest, EveryMatchingProofAdmitsAnswersAndCallsBack) {
    auto& n = makeServer();
    key client = randomKey();
    // The second round comes from a client already in the table. It must get the same answer, call
    // and log line, so a client that missed the first answer can simply ask again.
    for (int round = 1; round <= 2; ++round) {
        relay.deliver(frameMeow, client, meowProof(psk, client));
        auto answer = nextOf(frameMeowed);
        EXPECT_EQ(answer.peer, client);
        EXPECT_TRUE(answer.payload.empty());
        auto call = nextOf(frameCallMe);
        EXPECT_EQ(call.peer, client);
        ASSERT_EQ(joinLogs.size(), static_cast<std::size_t>(round));
        EXPECT_EQ(joinLogs.back(), "peer " + client.shortString() + " joined");
    }
    ASSERT_TRUE(n.table().peers.contains(client));
    EXPECT_EQ(n.table().peers.at(client).psk, psk);
}

// The client side: a node whose "server" exists only as keys; its answers come from the relay.
class clientJoinTest : public joinTest {
protected:
    void SetUp() override {
        makeNode();
        // Carries the fixture's psk, from which expectRequests works out the proof it wants to
        // see.
        server = {randomKey(), psk, relay.address()};
        ASSERT_TRUE(n_->addPeer(server.pub, server.psk));
        n_->start();
    }

    void startLoop(joinForm form) {
        // The completion handler fills outcome, so an empty outcome means the loop is still
        // running. An exception from the coroutine is rethrown out of the io_context's run call
        // instead of being lost.
        asio::co_spawn(io, joinServer(*n_, server, form, clock), [this](std::exception_ptr e, base::status s) {
            if (e) std::rethrow_exception(e);
            outcome = std::move(s);
        });
        settle(io);
    }

    // Waits until the relay holds `count` join requests, each to the server with the client's proof.
    void expectRequests(std::size_t count) {
        ASSERT_TRUE(runUntil([&] { return countOf(frameMeow) >= count; })) << countOf(frameMeow) << " of " << count;
        for (const auto& f : relay.frames) {
            if (f.type != frameMeow) continue;
            EXPECT_EQ(f.peer, server.pub);
            auto proof = meowProof(psk, n_->pub());
            EXPECT_EQ(f.payload, std::vector<std::uint8_t>(proof.begin(), proof.end()));
        }
        // The wait above accepts more than count; this exact check catches a request too many.
        EXPECT_EQ(countOf(frameMeow), count);
    }

    cvAddr server;
    std::optional<base::status> outcome;
};

TEST_F(clientJoinTest, AsksEverySecondAndGivesUpAfterTenSeconds) {
    for (auto form : {joinForm::dial, joinForm::connect}) {
        SCOPED_TRACE(form == joinForm::dial ? "dial" : "connect");
        // Both forms run on one fixture. Without clearing, the second would start with ten
        // requests already counted and an outcome already set.
        relay.frames.clear();
        outcome.reset();
        startLoop(form);
        expectRequests(1);
        // One request goes out at the start and one at each of seconds 1 to 9, ten in all.
        for (std::size_t second = 1; second < 10; ++second) {
            advance(1s);
            expectRequests(second + 1);
        }
        // 9 s plus 999 ms is still inside the limit; the last millisecond reaches 10 s and ends
        // the loop without an eleventh request.
        advance(999ms);
        EXPECT_FALSE(outcome.has_value());
        advance(1ms);
        ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(outcome->error().message(), form == joinForm::dial
                                                  ? "no answer from server (wrong address, or server offline)"
                                                  : "peer did not answer");
        EXPECT_EQ(countOf(frameMeow), 10u);
    }
}

TEST_F(clientJoinTest, EndsAtTheServersAnswerAndAsksAgainAtOnceAfterAnyOther) {
    startLoop(joinForm::connect);
    expectRequests(1);
    // An answer from a key other than the server's wakes the loop but does not end it.
    relay.deliver(frameMeowed, randomKey(), {});
    expectRequests(2);  // no tick needed
    EXPECT_FALSE(outcome.has_value());
    relay.deliver(frameMeowed, server.pub, {});
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(countOf(frameMeow), 2u);
}

TEST_F(clientJoinTest, AFailedRequestEndsOnlyTheConnectForm) {
    n_->close();  // every send fails from now on
    startLoop(joinForm::connect);
    // The connect form returns the send error without any move of the clock, so its message
    // differs from the timeout's.
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
    ASSERT_FALSE(*outcome);
    EXPECT_NE(outcome->error().message(), "peer did not answer");

    outcome.reset();
    startLoop(joinForm::dial);
    // The dial form keeps going through failed sends until the full 10 s have passed, and then
    // reports the timeout.
    advance(9s);
    EXPECT_FALSE(outcome.has_value());
    advance(1s);
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->error().message(), "no answer from server (wrong address, or server offline)");
}

}  // namespace
}  // namespace corvane::nodetest
