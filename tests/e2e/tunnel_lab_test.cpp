// dial and connect in the network lab: to a server behind a NAT, with both sides behind NATs, and
// behind NATs that forbid punching (the relay carries everything), each with a bulk transfer whose
// SHA-256 is checked at the far end. Needs root. CORVANE_LAB_MIB sets the size of each transfer
// (default 100).
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "lab.h"
#include "tunnel_fixture.h"

namespace e2e::tunnel {
namespace {

std::size_t transferBytes() {
    const char* v = std::getenv("CORVANE_LAB_MIB");
    return static_cast<std::size_t>(v ? std::atoi(v) : 100) << 20;
}

const std::string helper = std::string(CORVANE_SOURCE_DIR) + "/tests/e2e/lab_transfer.py";
const std::regex listening(".*🐈 listening .*: (cv[A-Za-z0-9_-]+)");

// Every line of a child, with the time it was read, collected on a thread of its own.
class lineLog {
public:
    explicit lineLog(childProcess& p) : reader_([this, &p] {
        while (!stop_) {
            auto line = p.readErrLine(100ms);
            if (!line) continue;
            std::lock_guard lock(mu_);
            lines_.push_back({steady::now(), *line});
        }
    }) {}
    ~lineLog() {
        stop_ = true;
        reader_.join();
    }
    // The first line matching the pattern, waiting for it until the limit.
    std::optional<std::pair<steady::time_point, std::string>> find(const std::regex& pattern,
                                                                   std::chrono::milliseconds limit) {
        auto end = steady::now() + limit;
        do {
            {
                std::lock_guard lock(mu_);
                for (const auto& l : lines_)
                    if (std::regex_match(l.second, pattern)) return l;
            }
            std::this_thread::sleep_for(20ms);
        } while (steady::now() < end);
        return std::nullopt;
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& l : lines_) out.push_back(l.second);
        return out;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<std::pair<steady::time_point, std::string>> lines_;
    std::thread reader_;
};

class tunnelLabTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = labUnavailable()) GTEST_SKIP() << *why;
    }
    void TearDown() override { relay.reset(); }  // before the lab goes down

    void bringUp(const std::string& a, const std::string& b, const std::string& more = "") {
        ASSERT_TRUE(lab.up(a, b, more)) << lab.upCommand(a, b, more);
        relay = std::make_unique<childProcess>(inLab("relay", "exec " + binary() + " relay -listen 10.0.0.1:7000"));
        auto line = relay->readErrLine(10s);
        ASSERT_TRUE(line && line->starts_with("relay listening on")) << line.value_or("(nothing)");
    }

    // A shell command line run on a lab host; the child's standard error is what the test reads.
    std::vector<std::string> inLab(const std::string& host, const std::string& commandLine) {
        return lab.exec(host, {"/bin/sh", "-c", commandLine});
    }

    std::string serverAddress(childProcess& serve) {
        auto line = lineMatching(serve, listening, nullptr, 20s);
        std::smatch m;
        if (!line || !std::regex_match(*line, m, listening)) return {};
        return m[1];
    }

    // serve on B in stdio mode, dial on A with the transfer as its input: both end with status 0
    // and B's output is A's input, byte for byte. Returns dial's verbose log.
    std::string dialTransfer() {
        const auto size = transferBytes();
        const auto in = dir / "in", out = dir / "out", log = dir / "dial.log";
        EXPECT_EQ(std::system(("python3 " + helper + " file " + std::to_string(size) + " > " + in.string()).c_str()), 0);
        childProcess serve(inLab("b", "exec " + binary() + " serve -relay 10.0.0.1:7000 < /dev/null > " + out.string()));
        auto address = serverAddress(serve);
        EXPECT_FALSE(address.empty()) << "no listening line";
        if (address.empty()) return {};
        auto start = steady::now();
        childProcess dial(inLab("a", "exec " + binary() + " dial -v " + address + " < " + in.string() + " > /dev/null 2> " +
                                         log.string()));
        EXPECT_EQ(dial.wait(600s), 0);
        RecordProperty("dialSeconds", std::to_string(std::chrono::duration<double>(steady::now() - start).count()));
        EXPECT_EQ(serve.wait(30s), 0);
        EXPECT_EQ(std::filesystem::file_size(out), size);
        EXPECT_EQ(sha256Hex(readWhole(out)), sha256Hex(readWhole(in)));
        std::filesystem::remove(in);
        std::filesystem::remove(out);
        return readWhole(log);
    }

    // serve on B forwarding to a sink there, connect on A and a sender through its listener; the
    // sink's SHA-256 must be the sender's. Returns connect's path texts in order.
    std::vector<std::string> connectTransfer(bool expectDirect) {
        const auto size = std::to_string(transferBytes());
        childProcess sink(inLab("b", "exec python3 " + helper + " sink 9000 " + size + " 1>&2"));
        EXPECT_EQ(sink.readErrLine(20s), "listening");
        childProcess serve(inLab("b", "exec " + binary() + " serve -relay 10.0.0.1:7000 -forward 127.0.0.1:9000"));
        auto address = serverAddress(serve);
        EXPECT_FALSE(address.empty()) << "no listening line";
        if (address.empty()) return {};
        auto start = steady::now();
        childProcess connect(inLab("a", "exec " + binary() + " connect " + address + " 1>&2"));
        lineLog events(connect);
        const std::regex ready(R"re(\{"event":"ready","address":"127\.0\.0\.1:([0-9]+)"\})re");
        auto readyLine = events.find(ready, 40s);
        EXPECT_TRUE(readyLine) << "no ready line";
        if (!readyLine) return {};
        std::smatch m;
        std::regex_match(readyLine->second, m, ready);
        childProcess sender(inLab("a", "exec python3 " + helper + " send 127.0.0.1 " + std::string(m[1]) + " " + size + " 1>&2"));
        auto result = sender.readErrLine(600s);
        EXPECT_TRUE(result) << "the sender said nothing";
        const std::regex outcome(R"re(\{"sha256": "([0-9a-f]+)", "answer": "([0-9a-f]*)", "seconds": ([0-9.]+)\})re");
        std::smatch r;
        EXPECT_TRUE(result && std::regex_match(*result, r, outcome)) << result.value_or("");
        if (result && std::regex_match(*result, r, outcome)) {
            EXPECT_EQ(r[1], r[2]) << "the sink's SHA-256 differs from the sender's";
            RecordProperty("connectTransferSeconds", r[3]);
        }
        // The direct path may come after a short transfer: it is waited for a while when one is expected.
        if (auto direct = events.find(std::regex(R"re(\{"event":"path","path":"direct"\})re"), expectDirect ? 20s : 0ms))
            RecordProperty("connectDirectAfterMs",
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(direct->first - start).count()));
        std::vector<std::string> paths;
        const std::regex path(R"re(\{"event":"path","path":"(relay|direct)"\})re");
        for (const auto& line : events.all()) {
            std::smatch p;
            if (std::regex_match(line, p, path)) paths.push_back(p[1]);
            else if (!std::regex_match(line, ready)) ADD_FAILURE() << "unexpected line from connect: " << line;
        }
        return paths;
    }

    labTopology lab{"tl"};
    std::unique_ptr<childProcess> relay;
    scratchDir dir{"corvane-tunnel-lab"};
};

// Whether dial's verbose log says that a direct path was set: a transfer that ends before the
// punching does stays on the relay throughout, so only its absence is a rule (behind NATs that
// forbid punching).
bool wentDirect(const std::string& dialLog) {
    return dialLog.starts_with("direct path to ") || dialLog.find("\ndirect path to ") != std::string::npos;
}

TEST_F(tunnelLabTest, ServerBehindANat) {
    bringUp("public", "nat");
    RecordProperty("dialWentDirect", wentDirect(dialTransfer()));
    auto paths = connectTransfer(true);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "direct"), paths.end());
}

TEST_F(tunnelLabTest, BothBehindNats) {
    bringUp("nat", "nat");
    RecordProperty("dialWentDirect", wentDirect(dialTransfer()));
    auto paths = connectTransfer(true);
    EXPECT_NE(std::find(paths.begin(), paths.end(), "direct"), paths.end());
}

TEST_F(tunnelLabTest, BehindNatsThatForbidPunchingTheRelayCarriesAll) {
    bringUp("symnat", "symnat");
    EXPECT_FALSE(wentDirect(dialTransfer()));
    EXPECT_EQ(connectTransfer(false), std::vector<std::string>{"relay"});
}

TEST_F(tunnelLabTest, BehindNatsThatForbidIpv4PunchingIpv6BesideThemGoesDirect) {
    // Each NAT router routes its LAN's unique local IPv6 addresses behind a stateful firewall: the
    // pings both sides send at once open both firewalls.
    bringUp("symnat", "symnat", "--v6");
    childProcess serve(inLab("b", "exec " + binary() + " serve -relay 10.0.0.1:7000 < /dev/null > /dev/null"));
    auto address = serverAddress(serve);
    ASSERT_FALSE(address.empty()) << "no listening line";
    // The connection lasts while dial's input does: long enough to punch.
    const auto log = dir / "dial.log";
    childProcess dial(inLab("a", "sleep 8 | " + binary() + " dial -v " + address + " > /dev/null 2> " + log.string()));
    EXPECT_EQ(dial.wait(60s), 0);
    EXPECT_EQ(serve.wait(30s), 0);
    const auto said = readWhole(log);
    EXPECT_TRUE(std::regex_search(said, std::regex(R"(direct path to [0-9a-f]{8} via \[fd00:b::2\]:[0-9]+)"))) << said;
}

}  // namespace
}  // namespace e2e::tunnel
