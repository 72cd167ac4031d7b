// Two nodes in the network lab, each behind a NAT of its own, with the relay binary on the public
// segment: behind NATs that keep one public port per socket they punch through to a direct path;
// behind NATs that give every destination its own port they stay on the relay and still carry
// every byte.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "corvane/identity/key.h"
#include "lab.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct peerRun {
    std::vector<int> directAtMs;  // every change to the direct path, in ms since the node started
    bool sawRelay = false;
    std::optional<std::string> result;  // "received ..." or "sent ..."
    std::vector<std::string> other;
};

// Reads a node's lines until its result line or the limit.
peerRun readPeer(e2e::childProcess& p, const std::string& resultPrefix, std::chrono::seconds limit) {
    peerRun run;
    auto end = steady::now() + limit;
    while (steady::now() < end) {
        auto line = p.readErrLine(std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()));
        if (!line) break;
        if (line->starts_with("path direct ")) {
            run.directAtMs.push_back(std::stoi(line->substr(12)));
        } else if (line->starts_with("path relay")) {
            run.sawRelay = true;
        } else if (line->starts_with(resultPrefix)) {
            run.result = *line;
            break;
        } else {
            run.other.push_back(*line);
        }
    }
    return run;
}

class nodeLabTest : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = e2e::labUnavailable()) GTEST_SKIP() << *why;
    }

    void bringUp(const std::string& a, const std::string& b) { ASSERT_TRUE(lab.up(a, b)) << lab.upCommand(a, b); }

    std::vector<std::string> inLab(const std::string& host, std::vector<std::string> command) {
        return lab.exec(host, std::move(command));
    }

    // Runs the relay and both nodes; B listens, A sends for `seconds` at 80 kB/s.
    void runPair(int seconds, peerRun& a, peerRun& b) {
        e2e::childProcess relay(inLab("relay", {e2e::binary(), "relay", "-listen", "10.0.0.1:7000"}));
        auto listening = relay.readErrLine(10s);
        ASSERT_TRUE(listening && listening->starts_with("relay listening on")) << listening.value_or("(nothing)");
        corvane::key privA{base::randomKey()}, privB{base::randomKey()}, psk{base::randomKey()};
        auto pubA = corvane::publicKey(privA), pubB = corvane::publicKey(privB);
        ASSERT_TRUE(pubA && pubB);
        e2e::childProcess nodeB(inLab("b", {NODE_LAB_PEER, "-relay", "10.0.0.1:7000", "-key", privB.string(), "-peer",
                                            pubA->string(), "-psk", psk.string(), "-listen", "7"}));
        e2e::childProcess nodeA(inLab("a", {NODE_LAB_PEER, "-relay", "10.0.0.1:7000", "-key", privA.string(), "-peer",
                                            pubB->string(), "-psk", psk.string(), "-dial", "7", "-seconds",
                                            std::to_string(seconds), "-chunk", "8192"}));
        a = readPeer(nodeA, "sent ", std::chrono::seconds(seconds + 30));
        b = readPeer(nodeB, "received ", 10s);
    }

    e2e::labTopology lab{"nl"};
};

TEST_F(nodeLabTest, BehindTwoConeNatsTheNodesPunchThrough) {
    bringUp("nat", "nat");
    peerRun a, b;
    runPair(15, a, b);
    ASSERT_TRUE(a.result) << "A ended without its result";
    ASSERT_TRUE(b.result) << "B ended without its result";
    EXPECT_EQ(b.result->substr(9), a.result->substr(5) + " ok");
    ASSERT_FALSE(a.directAtMs.empty()) << "A never went direct";
    ASSERT_FALSE(b.directAtMs.empty()) << "B never went direct";
    RecordProperty("firstDirectMsA", a.directAtMs.front());
    RecordProperty("firstDirectMsB", b.directAtMs.front());
    EXPECT_TRUE(a.sawRelay);  // the first datagrams went by the relay
}

TEST_F(nodeLabTest, BehindTwoSymmetricNatsTheyStayOnTheRelay) {
    bringUp("symnat", "symnat");
    peerRun a, b;
    runPair(15, a, b);
    ASSERT_TRUE(a.result) << "A ended without its result";
    ASSERT_TRUE(b.result) << "B ended without its result";
    EXPECT_EQ(b.result->substr(9), a.result->substr(5) + " ok");
    EXPECT_TRUE(a.directAtMs.empty());
    EXPECT_TRUE(b.directAtMs.empty());
    EXPECT_TRUE(a.sawRelay);
}

}  // namespace
