// The relay's account checks against a real account service on loopback: the relay key file, and a
// service that stops; re-checks at a short interval on the real clock.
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
        startRelay(secureAuthorizeInterval(service_.url(), 100ms, relaySession), base::systemClock());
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

}  // namespace
}  // namespace corvane
