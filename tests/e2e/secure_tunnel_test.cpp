// A whole tunnel through `corvane secure-relay`: serve and dial log in over TLS 1.3 with generated
// certificates and a local account service, then carry data both ways; and the lines a node ends
// with when it cannot log in.
#include "corvane/identity/address.h"
#include "secure_relay_process.h"
#include "testing/account_service.h"
#include "testing/test_certs.h"
#include "tunnel_fixture.h"

namespace e2e::tunnel {
namespace {

class secureTunnelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(relay.address().empty()) << "the secure relay did not start"; }

    // What a node needs to reach the relay: the secure login, the test CA, a session token.
    std::vector<std::string> nodeEnv() const {
        return {"CORVANE_SECURE_RELAY=1", "CORVANE_CA_FILE=" + certs.caFile(), "CORVANE_SESSION_TOKEN=session-token"};
    }

    testing_support::testCerts certs;
    testing_support::testCerts::files pair = certs.leaf("relay", "DNS:localhost,IP:127.0.0.1", 1);
    testing_support::accountService service;
    secureRelayProcess relay{pair, service.url()};
    scratchDir dir{"corvane-secure-tunnel"};
};

TEST_F(secureTunnelTest, DialAndServeCarryBothWaysThroughTheSecureRelay) {
    const std::string toServer = randomBytes(2 << 20, 21), toClient = randomBytes(1 << 20, 22);
    writeWhole(dir / "server.in", toClient);
    // The server names the relay by host name (sent in the TLS hello), the address by IP (not sent).
    serveRun server({"-relay", "localhost:" + std::to_string(relay.port()), "-public-relay", relay.address()},
                    (dir / "server.in").string(), (dir / "server.out").string(), nodeEnv());
    ASSERT_TRUE(server.line) << "no listening line";
    EXPECT_TRUE(server.before.empty());
    auto serverKey = corvane::parseAddr(server.address);
    ASSERT_TRUE(serverKey);

    auto client = runProgram({binary(), "dial", server.address}, toServer, 90s, nodeEnv());
    EXPECT_EQ(client.status, 0);
    EXPECT_EQ(client.err, "");
    EXPECT_EQ(sha256Hex(client.out), sha256Hex(toClient));
    EXPECT_EQ(server.p.wait(20s), 0);
    EXPECT_EQ(sha256Hex(readWhole(dir / "server.out")), sha256Hex(toServer));

    // Each node logged in with its own key and the token; the relay registered both.
    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"public":")" + serverKey->pub.string() + R"(","token":"session-token"})");
    EXPECT_NE(requests[1].body, requests[0].body);
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i)
        if (auto l = relay.line(5s)) lines.push_back(*l);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("+ " + serverKey->pub.shortString() + " from 127.0.0.1:")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("+ ")) << lines[1];
}

TEST_F(secureTunnelTest, ANodeThatCannotLogInEndsWithTheRelayError) {
    writeWhole(dir / "not-pem.txt", "no certificate here\n");
    corvane::cvAddr address{{}, {}, relay.address()};
    struct row {
        const char* name;
        std::vector<std::string> env;
        int serviceAnswer;
        std::string err;
        std::size_t asked;
    } rows[] = {
        {"refused by the account service", nodeEnv(), 401, "relay: relay authentication rejected\n", 1},
        {"no session token",
         {"CORVANE_SECURE_RELAY=1", "CORVANE_CA_FILE=" + certs.caFile(), "CORVANE_SESSION_FILE=" + (dir / "none").string()},
         200, "relay: sign in to the Corvane app first\n", 0},
        {"no certificate in the CA file",
         {"CORVANE_SECURE_RELAY=1", "CORVANE_CA_FILE=" + (dir / "not-pem.txt").string(), "CORVANE_SESSION_TOKEN=t"},
         200, "relay: invalid CA\n", 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        service.answer(r.serviceAnswer);
        auto before = service.count();
        auto client = runProgram({binary(), "dial", address.string()}, "", 90s, r.env);
        EXPECT_EQ(client.status, 1);
        EXPECT_EQ(client.err, r.err);
        EXPECT_EQ(service.count() - before, r.asked);
    }
    EXPECT_FALSE(relay.line(500ms)) << "the relay registered a node";
}

}  // namespace
}  // namespace e2e::tunnel
