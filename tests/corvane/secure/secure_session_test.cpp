// The relay's account checks against a real account service on loopback: the relay key file and a
// service that stops, with re-checks at a short interval on the real clock; then a refusing, a stalled
// and a stopped service with re-checks on a driven clock.
#include "secure_fixture.h"

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "corvane/secure/account.h"
#include "testing/account_service.h"

namespace corvane {
namespace {

class secureSessionTest : public secureFixture {
protected:
    secureSessionTest() {
        // A silent service is forgiven only briefly here, so the test need not wait a minute.
        accountLimits limits;
        limits.recheckRetryInterval = 50ms;
        limits.recheckSilenceLimit = 300ms;
        startRelay(secureAuthorizeInterval(service_.url(), 100ms, relaySession, limits), base::systemClock());
    }
    ~secureSessionTest() override {
        ::unsetenv("CORVANE_RELAY_SECRET_FILE");
        std::filesystem::remove(secretPath_);
    }
    std::unique_ptr<relayStream> loggedIn() {
        auto s = run(secureDial(address_, key{base::randomKey()}));
        if (!s) return nullptr;
        return std::make_unique<relayStream>(std::move(*s));
    }
    // Notes in `ended` when the relay closes the stream.
    void watchEnd(relayStream& s, bool& ended) {
        s.async_read_some(asio::buffer(byte_), [&](asio::error_code, std::size_t) { ended = true; });
    }

    testing_support::accountService service_;
    std::string secretPath_ = "/tmp/corvane-relay-key-" + std::to_string(::getpid());
    std::array<std::uint8_t, 1> byte_{};
};

TEST_F(secureSessionTest, missingRelayKeyFileRefusesAndClosesWithoutRequests) {
    std::ofstream(secretPath_) << "relay-key\n";
    ::setenv("CORVANE_RELAY_SECRET_FILE", secretPath_.c_str(), 1);
    bool ended = false;
    auto s = loggedIn();
    ASSERT_TRUE(s);
    watchEnd(*s, ended);
    ASSERT_GE(service_.count(), 1u);
    EXPECT_EQ(service_.requests()[0].headers["x-corvane-relay-key"], "relay-key");

    std::filesystem::remove(secretPath_);
    ASSERT_TRUE(runUntil([&] { return ended; }));  // at its next re-check
    auto requests = service_.count();
    auto refused = run(secureDial(address_, key{base::randomKey()}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "relay authentication rejected");
    pump(300ms);
    EXPECT_EQ(service_.count(), requests);  // nothing was sent for either
}

TEST_F(secureSessionTest, stoppedServiceClosesLoggedInNodes) {
    bool endedA = false, endedB = false;
    auto a = loggedIn();
    auto b = loggedIn();
    ASSERT_TRUE(a && b);
    watchEnd(*a, endedA);
    watchEnd(*b, endedB);
    pump(300ms);  // several re-checks pass while the service says yes
    EXPECT_FALSE(endedA || endedB);
    service_.stop();
    EXPECT_TRUE(runUntil([&] { return endedA && endedB; }));
}

// Re-checks on a driven clock against the real service, which turns after the login: a refusal closes
// the node's connection at the next re-check, while a service that does not answer or cannot be
// reached is asked again every 10 seconds and the node let go only once it has been silent a minute.
struct turnRow {
    const char* name;
    void (*turn)(testing_support::accountService&);
    int recheckThatCloses;
};
void PrintTo(const turnRow& r, std::ostream* os) { *os << r.name; }

class secureRecheckTest : public secureFixture, public ::testing::WithParamInterface<turnRow> {
protected:
    sessionCheckFn counted() {
        return [this](std::string api, std::string token, std::string pub) -> asio::awaitable<accountAnswer> {
            auto asking = checker_.asyncCheck(std::move(api), std::move(token), std::move(pub), "", asio::use_awaitable);
            auto a = co_await std::move(asking);
            ++answered_;
            co_return a;
        };
    }

    testing_support::accountService service_;
    sessionChecker checker_{200ms};  // a stalled service costs the test little real time
    base::manualClock clock_;
    int answered_ = 0;
    std::array<std::uint8_t, 1> byte_{};
};

TEST_P(secureRecheckTest, silenceIsForgivenForAMinuteAnswersAreNot) {
    accountLimits limits;
    startRelay(secureAuthorizeInterval(service_.url(), 30s, counted(), limits), clock_);
    auto s = run(secureDial(address_, key{base::randomKey()}, clock_));
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(answered_, 1);
    bool ended = false;
    s->async_read_some(asio::buffer(byte_), [&](asio::error_code, std::size_t) { ended = true; });
    pump(50ms);  // the re-check task starts waiting

    GetParam().turn(service_);
    for (int k = 1; k <= GetParam().recheckThatCloses; ++k) {
        SCOPED_TRACE(k);
        clock_.advance(k == 1 ? 30s : std::chrono::duration_cast<std::chrono::seconds>(limits.recheckRetryInterval));
        ASSERT_TRUE(runUntil([&] { return answered_ == k + 1; }));
        if (k < GetParam().recheckThatCloses) {
            pump(50ms);
            ASSERT_FALSE(ended);
        }
    }
    EXPECT_TRUE(runUntil([&] { return ended; }));
}

INSTANTIATE_TEST_SUITE_P(
    serviceTurns, secureRecheckTest,
    ::testing::Values(turnRow{"refuses", [](testing_support::accountService& s) { s.answer(403); }, 1},
                      // re-checks at 30, 40, ... 90 seconds: the one at 90 finds a minute of silence
                      turnRow{"stalls", [](testing_support::accountService& s) { s.stall(); }, 7},
                      turnRow{"stops", [](testing_support::accountService& s) { s.stop(); }, 7}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
