// The `secure-relay` command as users meet it: the built binary with generated certificates, a local
// account service on loopback, and nodes logging in over real TLS.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/x25519.h"
#include "corvane/identity/key.h"
#include "corvane/relay/frame.h"
#include "corvane/secure/secure_dial.h"
#include "process.h"
#include "secure_relay_process.h"
#include "testing/account_service.h"
#include "testing/hand_login.h"
#include "testing/loop.h"
#include "testing/test_certs.h"

namespace {

using namespace std::chrono_literals;
using corvane::key;
using testing_support::testCerts;

// Key pairs are made per call, so no two logins in a test share an identity unless the test reuses
// the variable.
key freshKey() { return key{base::randomKey()}; }
key publicOf(const key& priv) { return key{*base::x25519Public(priv.bytes)}; }

using e2e::secureRelayProcess;

class secureRelayE2e : public ::testing::Test {
protected:
    // The dials run inside this test process, not in a child, so the CA path and the session token
    // they log in with are put in its own environment. The token set here is the one the service
    // must later see in the request body. The session file variable is cleared so that a value
    // from the developer's shell cannot take part. Serial 1 marks the pair the relay starts with.
    secureRelayE2e() {
        pair_ = certs_.leaf("relay", "DNS:localhost,IP:127.0.0.1", 1);
        ::setenv("CORVANE_CA_FILE", certs_.caFile().c_str(), 1);
        ::setenv("CORVANE_SESSION_TOKEN", "session-token", 1);
        ::unsetenv("CORVANE_SESSION_FILE");
    }
    // The environment outlives the fixture, so both variables are removed before a later test in
    // the same process can pick up the path of this fixture's CA file.
    ~secureRelayE2e() override {
        ::unsetenv("CORVANE_CA_FILE");
        ::unsetenv("CORVANE_SESSION_TOKEN");
    }
    base::result<corvane::relayStream> dial(const std::string& address, const key& priv) {
        return runTask(io_, corvane::secureDial(address, priv));
    }
    // The claimed key text and the key that proves it are separate arguments, which lets a test
    // claim a key it does not hold or spell one unusually. True means the relay admitted the
    // login.
    bool handLogin(const std::string& address, const std::string& claimed, const std::string& token, const key& proofKey) {
        return runTask(io_, testing_support::handLogin(address, claimed, token, proofKey, certs_.caFile()));
    }

    asio::io_context io_;
    testCerts certs_;
    // These are paths, not contents: the relay is started with them, and the renewal test
    // overwrites the files behind them while it runs.
    testCerts::files pair_;
    testing_support::accountService service_;
};

// The first five rows vary only the URL and keep a good certificate: another scheme, a host name,
// IPv6, an upper-case scheme and a missing port all get the same refusal. The last two have an
// acceptable URL, so the start gets as far as opening the certificate.
TEST_F(secureRelayE2e, refusesToStartWithoutALoopbackAccountService) {
    struct row {
        std::string url;
        std::string cert;
        std::string line;
    } rows[] = {
        {"https://127.0.0.1:18788", pair_.cert, "auth API must be loopback"},
        {"http://localhost:18788", pair_.cert, "auth API must be loopback"},
        {"http://[::1]:18788", pair_.cert, "auth API must be loopback"},
        {"HTTP://127.0.0.1:18788", pair_.cert, "auth API must be loopback"},
        {"http://127.0.0.1", pair_.cert, "auth API must be loopback"},
        {"http://127.0.0.1:18788", certs_.dir() + "/none.pem", "open " + certs_.dir() + "/none.pem: no such file or directory"},
        {"http://127.0.0.1:18788", "", "open : no such file or directory"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.url + " " + r.cert);
        auto got = e2e::runProgram({e2e::binary(), "secure-relay", "-listen", "127.0.0.1:0", "-cert", r.cert, "-cert-key",
                                    pair_.key, "-auth-url", r.url});
        EXPECT_EQ(got.status, 1);
        // Comparing the whole of standard error also shows that no listening line came out before
        // the failure.
        EXPECT_EQ(got.err, r.line + "\n");
    }
}

TEST_F(secureRelayE2e, loginsCheckedByTheAccountService) {
    secureRelayProcess relay(pair_, service_.url());
    ASSERT_FALSE(relay.address().empty());
    key a = freshKey(), b = freshKey();
    auto sa = dial(relay.address(), a);
    ASSERT_TRUE(sa) << sa.error().message();
    // The address in the log line is the node's end of the connection as the relay sees it, which
    // on loopback equals the local endpoint of the node's socket.
    EXPECT_EQ(relay.line(), "+ " + publicOf(a).shortString() + " from " + sa->socket().local_endpoint().address().to_string() +
                                ":" + std::to_string(sa->socket().local_endpoint().port()));
    // The first login in this test is the only one so far, so its request is at index 0.
    auto r = service_.requests().at(0);
    EXPECT_EQ(r.path, "/relay");
    EXPECT_EQ(r.body, R"({"public":")" + publicOf(a).string() + R"(","token":"session-token"})");

    auto sb = dial(relay.address(), b);
    ASSERT_TRUE(sb) << sb.error().message();
    std::vector<std::uint8_t> payload(1280, 7);
    // The frame is written with the receiver's key and read back with the sender's: the relay
    // swaps the peer field while forwarding.
    ASSERT_TRUE(runTask(io_, corvane::writeFrame(*sa, corvane::frameData, publicOf(b), payload)));
    auto got = runTask(io_, corvane::readFrame(*sb));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->peer, publicOf(a));

    // Every row below proves itself with this one key, so the first row, which claims a different
    // key, must fail on the proof.
    key mine = freshKey();
    std::string upperText = publicOf(mine).string();
    for (auto& c : upperText) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct row {
        // The two flags are checked apart: a bad proof or an overlong token must be turned away
        // before the account service hears of it. The limit lies between the rows: 256 bytes are
        // asked about and admitted, 257 are neither.
        const char* name;
        std::string claimed, token;
        bool admitted, asked;
    } rows[] = {
        {"someone else's key", publicOf(freshKey()).string(), "t", false, false},
        {"257-byte token", publicOf(mine).string(), std::string(257, 'x'), false, false},
        {"256-byte token", publicOf(mine).string(), std::string(256, 'x'), true, true},
        {"upper-case key text", upperText, "t", true, true},
    };
    // Counted by body: the relay's periodic re-checks of the nodes logged in above also reach the service
    // when a slow machine makes this test outlast their interval.
    auto askedWith = [&](const std::string& body) {
        auto all = service_.requests();
        return std::ranges::count_if(all, [&](const auto& r) { return r.body == body; });
    };
    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The body is built from the claimed text exactly as sent, so the upper-case row also
        // shows that the relay passes the text on without changing its case.
        auto body = R"({"public":")" + row.claimed + R"(","token":")" + row.token + "\"}";
        auto before = askedWith(body);
        EXPECT_EQ(handLogin(relay.address(), row.claimed, row.token, mine), row.admitted);
        EXPECT_EQ(askedWith(body), before + (row.asked ? 1 : 0));
    }

    // A success status other than 200 and a redirect are refusals just like 401, and the node sees
    // the same message for each.
    for (int status : {204, 302, 401}) {
        SCOPED_TRACE(status);
        service_.answer(status);
        auto refused = dial(relay.address(), freshKey());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "relay authentication rejected");
    }
}

// The relay still starts and prints its address with this key file missing; the fault shows only
// at login. A count of zero proves the refusal comes before the account service is asked.
TEST_F(secureRelayE2e, unreadableRelayKeyFileRefusesWithoutARequest) {
    secureRelayProcess relay(pair_, service_.url(), {"CORVANE_RELAY_SECRET_FILE=" + certs_.dir() + "/no-relay-key"});
    auto refused = dial(relay.address(), freshKey());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "relay authentication rejected");
    EXPECT_EQ(service_.count(), 0u);
}

// The serial number of the certificate the relay presents, with or without a server name.
std::optional<long> servedSerial(asio::io_context& io, std::uint16_t port, const char* serverName) {
    // No verification is switched on, and OpenSSL clients do not verify by default, so the
    // handshake succeeds whatever the certificate and its serial can be read.
    asio::ssl::context ctx(asio::ssl::context::tlsv13_client);
    asio::ssl::stream<asio::ip::tcp::socket> tls(io, ctx);
    // A null name leaves the server name out of the TLS hello, which is the case the relay answers
    // from the pair it loaded at start.
    if (serverName) SSL_set_tlsext_host_name(tls.native_handle(), serverName);
    asio::error_code ec;
    tls.next_layer().connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) tls.handshake(asio::ssl::stream_base::client, ec);
    // A failed connect and a failed handshake both end here, so an empty result means that no
    // certificate was served.
    if (ec) return std::nullopt;
    // The get1 call hands over a reference of its own, which has to be freed once the serial is
    // read.
    X509* cert = SSL_get1_peer_certificate(tls.native_handle());
    long serial = testCerts::serialOf(cert);
    X509_free(cert);
    return serial;
}

TEST_F(secureRelayE2e, replacedCertificateFilesServeTheNextNamedHandshake) {
    secureRelayProcess relay(pair_, service_.url());
    EXPECT_EQ(servedSerial(io_, relay.port(), "localhost"), 1);

    auto renewed = certs_.leaf("renewed", "DNS:localhost,IP:127.0.0.1", 2);
    // The new pair goes to the paths the relay was started with. No handshake happens between the
    // two copies, so the relay is never asked to serve the new certificate with the old key.
    std::filesystem::copy_file(renewed.cert, pair_.cert, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(renewed.key, pair_.key, std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(servedSerial(io_, relay.port(), "localhost"), 2);  // at once, without a restart
    EXPECT_EQ(servedSerial(io_, relay.port(), nullptr), 1);      // no name: the pair loaded at start
    // A full login by host name checks that the renewed pair is also accepted by a node that
    // trusts the test CA.
    auto node = dial("localhost:" + std::to_string(relay.port()), freshKey());
    EXPECT_TRUE(node) << node.error().message();

    std::filesystem::resize_file(pair_.key, 10);  // a broken pair fails only the handshakes that name a server
    // The last good named pair had serial 2; getting nothing instead shows that the relay does not
    // fall back to it.
    EXPECT_EQ(servedSerial(io_, relay.port(), "localhost"), std::nullopt);
    EXPECT_EQ(servedSerial(io_, relay.port(), nullptr), 1);
}

TEST_F(secureRelayE2e, silentConnectionDroppedAfterFifteenSeconds) {
    secureRelayProcess relay(pair_, service_.url());
    asio::ip::tcp::socket s(io_);
    // Only TCP is connected and no TLS byte is sent, so the wait covers a peer that never starts
    // its handshake.
    s.connect({asio::ip::address_v4::loopback(), relay.port()});
    auto start = std::chrono::steady_clock::now();
    std::uint8_t byte;
    asio::error_code ec;
    s.read_some(asio::buffer(&byte, 1), ec);  // the relay closes it
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(ec);
    // The bounds leave a second below the fifteen for clock differences between the two ends, and
    // ten above for a slow machine.
    EXPECT_GE(waited, 14s);
    EXPECT_LT(waited, 25s);
}

}  // namespace
