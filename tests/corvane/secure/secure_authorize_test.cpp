// The relay side of the login: what is admitted, what is refused before the account service hears
// of it, the 15-second deadline and the periodic re-check, with nodes logging in over real TLS.
#include "secure_fixture.h"

#include "base/crypto.h"
#include "base/x25519.h"
#include "corvane/relay/frame.h"
#include "corvane/secure/login.h"
#include "corvane/secure/packet.h"
#include "testing/hand_login.h"

namespace corvane {
namespace {

key freshKey() { return key{base::randomKey()}; }
key publicOf(const key& priv) { return key{*base::x25519Public(priv.bytes)}; }

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class secureAuthorizeTest : public secureFixture {
protected:
    bool login(const std::string& claimed, const std::string& token, const key& proofKey) {
        return run(testing_support::handLogin(address_, claimed, token, proofKey, certs_.caFile()));
    }
    base::manualClock clock_;
};

TEST_F(secureAuthorizeTest, loggedInNodesExchangeFrames) {
    startRelay(secureAuthorizeInterval("http://127.0.0.1:1", 30s, scriptedCheck()), base::systemClock());
    key a = freshKey(), b = freshKey();
    auto sa = run(secureDial(address_, a));
    auto sb = run(secureDial(address_, b));
    ASSERT_TRUE(sa) << sa.error().message();
    ASSERT_TRUE(sb) << sb.error().message();
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_EQ(asked_[0].pub, publicOf(a).string());
    EXPECT_EQ(asked_[0].token, "session-token");

    std::vector<std::uint8_t> payload(1280, 0x5a);
    ASSERT_TRUE(run(writeFrame(*sa, frameData, publicOf(b), payload)));
    auto got = run(readFrame(*sb));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->peer, publicOf(a));  // the relay names the sender
    EXPECT_EQ(got->payload, payload);
}

TEST_F(secureAuthorizeTest, refusedLogins) {
    startRelay(secureAuthorizeInterval("http://127.0.0.1:1", 30s, scriptedCheck()), base::systemClock());
    key mine = freshKey(), someoneElse = freshKey();
    struct row {
        const char* name;
        std::string claimed, token;
        key proofKey;
        bool admitted;
        bool asked;  // whether the account service hears of it
    } rows[] = {
        {"own key", publicOf(mine).string(), "t", mine, true, true},
        {"upper-case key text", upper(publicOf(mine).string()), "t", mine, true, true},
        {"256-byte token", publicOf(mine).string(), std::string(256, 'x'), mine, true, true},
        {"someone else's key", publicOf(someoneElse).string(), "t", mine, false, false},
        {"257-byte token", publicOf(mine).string(), std::string(257, 'x'), mine, false, false},
        {"key text not 64 hex digits", "abc", "t", mine, false, false},
        {"low-order key", std::string(64, '0'), "t", mine, false, false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        asked_.clear();
        EXPECT_EQ(login(r.claimed, r.token, r.proofKey), r.admitted);
        ASSERT_EQ(asked_.size(), r.asked ? 1u : 0u);
        if (r.asked) {
            EXPECT_EQ(asked_[0].pub, r.claimed);  // as sent, letter case included
            EXPECT_EQ(asked_[0].token, r.token);
        }
    }
    answers_ = {accountAnswer::no};
    EXPECT_FALSE(login(publicOf(mine).string(), "t", mine));  // the service says no
}

TEST_F(secureAuthorizeTest, silentConnectionClosedAtFifteenSeconds) {
    startRelay(secureAuthorizeInterval("http://127.0.0.1:1", 30s, scriptedCheck()), clock_);
    asio::ip::tcp::socket s(io_);
    s.connect(ln_.local_endpoint());
    ASSERT_TRUE(runUntil([&] { return clock_.sleepers() > 0; }));  // the deadline is armed
    std::uint8_t byte;
    bool ended = false;
    s.async_read_some(asio::buffer(&byte, 1), [&](asio::error_code, std::size_t) { ended = true; });
    clock_.advance(loginLimit - 1ms);
    pump(50ms);
    EXPECT_FALSE(ended);
    clock_.advance(1ms);
    EXPECT_TRUE(runUntil([&] { return ended; }));
}

TEST_F(secureAuthorizeTest, recheckClosesAtTheFirstNo) {
    startRelay(secureAuthorizeInterval("http://127.0.0.1:1", 30s, scriptedCheck()), clock_);
    answers_ = {accountAnswer::yes, accountAnswer::yes, accountAnswer::no};  // login, first re-check, second re-check
    auto s = run(secureDial(address_, freshKey(), clock_));
    ASSERT_TRUE(s) << s.error().message();
    bool ended = false;
    std::uint8_t byte;
    s->async_read_some(asio::buffer(&byte, 1), [&](asio::error_code, std::size_t) { ended = true; });

    clock_.advance(30s - 1ms);
    pump(50ms);
    EXPECT_EQ(asked_.size(), 1u);  // no re-check before 30 seconds
    clock_.advance(1ms);
    ASSERT_TRUE(runUntil([&] { return asked_.size() == 2; }));
    pump(50ms);
    EXPECT_FALSE(ended);
    clock_.advance(30s);
    ASSERT_TRUE(runUntil([&] { return ended; }));
    EXPECT_EQ(asked_.size(), 3u);
}

TEST_F(secureAuthorizeTest, recheckEndsWithTheConnection) {
    startRelay(secureAuthorizeInterval("http://127.0.0.1:1", 30s, scriptedCheck()), clock_);
    auto s = run(secureDial(address_, freshKey(), clock_));
    ASSERT_TRUE(s);
    asio::error_code ignored;
    s->close(ignored);
    pump(100ms);  // the relay sees the end and closes its side
    clock_.advance(60s);
    pump(100ms);
    EXPECT_EQ(asked_.size(), 1u);  // only the login: no re-check after the end
}

// Logins from one address reach the account service at a bounded rate: past the burst they are
// refused without a request until the bucket refills.
TEST_F(secureAuthorizeTest, loginsPerAddressAreRateLimited) {
    accountLimits limits;
    limits.loginBurstPerSource = 2;
    limits.loginsPerSecondPerSource = 1;
    startRelay(secureAuthorizeInterval("http://127.0.0.1:1", 30s, scriptedCheck(), limits), clock_);
    key mine = freshKey();
    auto claimed = publicOf(mine).string();
    EXPECT_TRUE(login(claimed, "t", mine));
    EXPECT_TRUE(login(claimed, "t", mine));
    EXPECT_FALSE(login(claimed, "t", mine));
    EXPECT_EQ(asked_.size(), 2u) << "the refused login costs the service nothing";
    clock_.advance(1s);
    EXPECT_TRUE(login(claimed, "t", mine));
    EXPECT_EQ(asked_.size(), 3u);
}

}  // namespace
}  // namespace corvane
