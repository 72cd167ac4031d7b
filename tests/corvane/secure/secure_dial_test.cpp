// The node side of the login against scripted relays: every failure a user can meet, and its text.
#include "secure_fixture.h"

#include <fstream>

#include "corvane/secure/packet.h"
#include "corvane/secure/tls_client.h"

namespace corvane {
namespace {

using tlsStream = relayStream::tlsStream;
using script = std::function<asio::awaitable<void>(tlsStream&)>;

// Plays the relay by hand against the real secureDial. The fixture's relay loop is never started
// here, so the listener answers only what a script makes it answer, and each fakeRelay call serves
// a single connection: a test that dials again has to call it again.
class secureDialTest : public secureFixture {
protected:
    // Accepts one connection, completes the TLS handshake and plays `s` on it, then closes it.
    void fakeRelay(script s) {
        // The script is captured by value because the coroutine outlives the call. Whatever a
        // script captures by reference must last until the script has finished.
        asio::co_spawn(io_, [this, s]() -> asio::awaitable<void> {
            auto [aec, socket] = co_await ln_.async_accept(as_tuple(asio::use_awaitable));
            if (aec) co_return;
            auto tls = std::make_unique<tlsStream>(std::move(socket), tls_->context());
            auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, as_tuple(asio::use_awaitable));
            // A failed handshake skips the script. Either way the stream is destroyed when the
            // coroutine ends, and that closes the socket, so a node still waiting for the relay
            // sees the end as soon as the script returns.
            if (!hec) co_await s(*tls);
        }, asio::detached);
    }
    // Success gives the text "logged in", so one string comparison covers both outcomes. An empty
    // address means the fixture's listener.
    std::string dialError(std::string address = "") {
        auto s = run(secureDial(address.empty() ? address_ : address, key{base::randomKey()}));
        return s ? "logged in" : s.error().message();
    }
    // Whether a connection is waiting on the listener.
    bool connectionWaiting() {
        // Non-blocking mode makes accept fail at once when nothing is queued, where it would
        // otherwise hang the test. A connection that is found is taken off the queue and dropped.
        ln_.non_blocking(true);
        asio::error_code ec;
        ln_.accept(ec);
        ln_.non_blocking(false);
        return !ec;
    }
    std::string writeFile(const std::string& name, const std::string& content) {
        auto path = certs_.dir() + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    base::manualClock clock_;
};

// Returning right after the packet closes the stream before any challenge is sent.
asio::awaitable<void> readLoginPacket(tlsStream& tls) { (void)co_await readPacket(tls); }

// The relay's half of a login: read the packet, send 64 bytes that begin with the relay's key,
// read the 32-byte proof, send one answer byte. The proof is not checked, so the answer alone
// decides. The key is a by-value parameter, kept in the coroutine frame across suspensions. Errors
// come back as ignored tuples, so a node that leaves early does not make the script throw.
asio::awaitable<void> challengeThenAnswer(tlsStream& tls, std::array<std::uint8_t, 32> relayKey, std::uint8_t answer) {
    (void)co_await readPacket(tls);
    std::array<std::uint8_t, 64> challenge{};
    std::ranges::copy(relayKey, challenge.begin());
    co_await asio::async_write(tls, asio::buffer(challenge), as_tuple(asio::use_awaitable));
    std::array<std::uint8_t, 32> proof;
    co_await asio::async_read(tls, asio::buffer(proof), as_tuple(asio::use_awaitable));
    co_await asio::async_write(tls, asio::buffer(&answer, 1), as_tuple(asio::use_awaitable));
}

TEST_F(secureDialTest, localFailuresOpenNoConnection) {
    struct row {
        const char* name;
        const char* variable;
        std::string value;
        std::string error;
    } rows[] = {
        {"session file missing", "CORVANE_SESSION_FILE", certs_.dir() + "/none", "sign in to the Corvane app first"},
        {"CA file missing", "CORVANE_CA_FILE", certs_.dir() + "/none", "open " + certs_.dir() + "/none: no such file or directory"},
        {"CA file not PEM", "CORVANE_CA_FILE", writeFile("junk.pem", "not a certificate\n"), "invalid CA"},
    };
    // The good CA file is set first and the row's variable second: a CA row overrides it, and the
    // next row starts from a working setup again.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        ::setenv("CORVANE_CA_FILE", certs_.caFile().c_str(), 1);
        ::setenv(r.variable, r.value.c_str(), 1);
        auto got = dialError();
        EXPECT_EQ(got, r.error);
        // The kernel queues a TCP connection even though no relay is accepting, so a dial that got
        // as far as connecting would show up here.
        EXPECT_FALSE(connectionWaiting());
        ::unsetenv("CORVANE_SESSION_FILE");
    }
}

TEST_F(secureDialTest, theConnectionLeavesFromTheLocalAddressGiven) {
    const auto given = asio::ip::make_address("127.0.0.2");
    for (auto local : {std::optional<asio::ip::address>(), std::optional(given)}) {
        SCOPED_TRACE(local ? local->to_string() : "none");
        std::optional<asio::ip::address> seen;
        // The script leaves without reading, so the login cannot succeed and its result is
        // discarded. The node's wait for a challenge ends only after the script has returned, so
        // `seen` is set by then.
        fakeRelay([&](tlsStream& tls) -> asio::awaitable<void> {
            seen = tls.next_layer().remote_endpoint().address();
            co_return;
        });
        auto settings = clientTlsContext(certs_.caFile());
        ASSERT_TRUE(settings);
        (void)run(secureConnect(*settings, address_, key{base::randomKey()}, "session-token", base::systemClock(), local));
        ASSERT_TRUE(seen);
        EXPECT_EQ(*seen, local.value_or(asio::ip::address_v4::loopback()));
    }
}

TEST_F(secureDialTest, relayNotTrusted) {
    // The relay keeps its certificate from certs_ while the node is told to trust only this other
    // CA.
    testing_support::testCerts otherCa("another CA");
    ::setenv("CORVANE_CA_FILE", otherCa.caFile().c_str(), 1);
    fakeRelay(readLoginPacket);
    EXPECT_TRUE(dialError().starts_with("tls: certificate verify failed")) << dialError();
}

TEST_F(secureDialTest, certificateMustNameTheAddress) {
    // Signed by the CA the node trusts, so only the names can fail: the first dial is matched
    // against the IP entry, the second, to localhost, against the DNS entry.
    auto other = certs_.leaf("other", "DNS:relay.example,IP:10.9.9.9", 7);
    tls_ = *tlsServerSettings::load(other.cert, other.key);
    fakeRelay(readLoginPacket);
    EXPECT_EQ(dialError(), "tls: certificate verify failed: IP address mismatch");
    fakeRelay(readLoginPacket);
    EXPECT_EQ(dialError("localhost:" + std::to_string(ln_.local_endpoint().port())),
              "tls: certificate verify failed: hostname mismatch");
}

TEST_F(secureDialTest, relayRefusals) {
    std::array<std::uint8_t, 32> zeroKey{};
    std::array<std::uint8_t, 32> someKey{};
    someKey[0] = 9;  // the base point: a valid public key
    struct row {
        const char* name;
        script play;
        std::string error;
    } rows[] = {
        {"closed after the login packet", readLoginPacket, "relay authentication rejected"},
        {"answered 0", [&](tlsStream& t) { return challengeThenAnswer(t, someKey, 0); }, "relay authentication rejected"},
        {"low-order relay key", [&](tlsStream& t) { return challengeThenAnswer(t, zeroKey, 1); }, "x25519: low-order public key"},
        {"answered 1", [&](tlsStream& t) { return challengeThenAnswer(t, someKey, 1); }, "logged in"},
    };
    // The low-order row would answer 1, so its failure has to come from the node's own check of
    // the key and not from a refusal.
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        fakeRelay(r.play);
        EXPECT_EQ(dialError(), r.error);
    }
}

TEST_F(secureDialTest, oversizedTokenFailsBeforeTheChallenge) {
    ::setenv("CORVANE_SESSION_TOKEN", std::string(4009, 't').c_str(), 1);
    bool packetArrived = false;
    fakeRelay([&](tlsStream& t) -> asio::awaitable<void> { packetArrived = (co_await readPacket(t)).has_value(); });
    EXPECT_EQ(dialError(), "packet too large");
    // Gives the relay's read time to end, so the flag is final before it is checked and the first
    // script is done with it.
    pump(100ms);
    EXPECT_FALSE(packetArrived);
    ::setenv("CORVANE_SESSION_TOKEN", std::string(4008, 't').c_str(), 1);  // exactly 4096 bytes of record
    fakeRelay([&](tlsStream& t) -> asio::awaitable<void> { packetArrived = (co_await readPacket(t)).has_value(); });
    // The token fits now, and the rejection comes from the script closing after the packet. At
    // 4008 characters the rest of the record takes 88 bytes; 4009 would make 4097, one over the
    // limit.
    EXPECT_EQ(dialError(), "relay authentication rejected");
    EXPECT_TRUE(packetArrived);
}

TEST_F(secureDialTest, connectAndHandshakeLimit) {
    // The listener accepts TCP (the kernel does) but no TLS ever answers.
    auto failed = spawnDial(clock_);
    // The deadline must be armed before the clock moves, or the advance would not count towards
    // it.
    ASSERT_TRUE(runUntil([&] { return clock_.sleepers() > 0; }));
    pump(50ms);
    clock_.advance(secureDialLimit - 1ms);
    pump(50ms);
    EXPECT_FALSE(*failed);
    clock_.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return failed->has_value(); }));
    EXPECT_EQ(**failed, "dial tcp " + address_ + ": i/o timeout");
}

TEST_F(secureDialTest, loginDeadline) {
    bool packetRead = false;
    fakeRelay([&](tlsStream& t) -> asio::awaitable<void> {
        (void)co_await readPacket(t);
        packetRead = true;
        std::uint8_t b;
        // Keeps the stream open. If the script returned here, the node would see a close and
        // report the same error without any deadline passing.
        co_await asio::async_read(t, asio::buffer(&b, 1), as_tuple(asio::use_awaitable));  // waits for the node
    });
    auto failed = spawnDial(clock_);
    ASSERT_TRUE(runUntil([&] { return packetRead; }));
    clock_.advance(loginLimit - 1ms);
    pump(50ms);
    // A refusal and a timeout share one text, so this check just before the limit is what shows
    // that the deadline ended the login.
    EXPECT_FALSE(*failed);
    clock_.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return failed->has_value(); }));
    EXPECT_EQ(**failed, "relay authentication rejected");
}

}  // namespace
}  // namespace corvane
