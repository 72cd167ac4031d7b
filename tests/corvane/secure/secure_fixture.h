// A secure relay inside the test process (the relay loop behind TLS with the secure authorize) and
// nodes that log in with secureDial, all on one io_context, with generated certificates.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstdlib>
#include <deque>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/crypto.h"
#include "corvane/relay/relay.h"
#include "corvane/secure/secure_authorize.h"
#include "corvane/secure/off_loop.h"
#include "corvane/secure/secure_dial.h"
#include "corvane/secure/tls_server.h"
#include "testing/loop.h"
#include "testing/test_certs.h"

namespace corvane {

using asio::experimental::as_tuple;
using namespace std::chrono_literals;

class secureFixture : public ::testing::Test {
protected:
    secureFixture() {
        pair_ = certs_.leaf("relay", "DNS:localhost,IP:127.0.0.1", 1);
        tls_ = *tlsServerSettings::load(pair_.cert, pair_.key);
        ln_.open(asio::ip::tcp::v4());
        ln_.bind({asio::ip::address_v4::loopback(), 0});
        ln_.listen();
        address_ = "127.0.0.1:" + std::to_string(ln_.local_endpoint().port());
        ::setenv("CORVANE_CA_FILE", certs_.caFile().c_str(), 1);
        ::setenv("CORVANE_SESSION_TOKEN", "session-token", 1);
        ::unsetenv("CORVANE_SESSION_FILE");
        ::unsetenv("CORVANE_RELAY_SECRET_FILE");
    }
    ~secureFixture() override {
        // Work the test left on the pool hands back to io_, which goes with the fixture.
        EXPECT_TRUE(waitForBlockingWork(loopLimit));
        ::unsetenv("CORVANE_CA_FILE");
        ::unsetenv("CORVANE_SESSION_TOKEN");
    }

    // Serves the relay on the listener, its deadlines and re-checks on `clock`.
    void startRelay(authorizeFn authorize, base::clock& clock) {
        relayOptions options;
        options.wrap = [tls = tls_](asio::ip::tcp::socket s) {
            return relayStream(relayStream::tlsStream(std::move(s), tls->context()));
        };
        options.clock = &clock;
        asio::co_spawn(io_, relayLoop(ln_, "127.0.0.1:0", std::move(authorize), std::move(options)), asio::detached);
    }

    // A check that records what it is asked and answers from a script (then yes).
    sessionCheckFn scriptedCheck() {
        return [this](std::string, std::string token, std::string pub) -> asio::awaitable<accountAnswer> {
            asked_.push_back({std::move(pub), std::move(token)});
            if (answers_.empty()) co_return accountAnswer::yes;
            auto a = answers_.front();
            answers_.pop_front();
            co_return a;
        };
    }

    // Runs the io_context until the task ends (the relay keeps running) and returns its value.
    template <class T>
    T run(asio::awaitable<T> task) {
        return runTask(io_, std::move(task));
    }
    // Runs handlers for a while of real time.
    void pump(std::chrono::milliseconds d) { runFor(io_, d); }
    // Runs handlers until `done` holds, or fails the test after `limit` of real time.
    template <class Pred>
    bool runUntil(Pred done, std::chrono::milliseconds limit = loopLimit) {
        return ::runUntil(io_, done, limit);
    }

    // Starts a login in the background; its outcome ("logged in" or the error) appears in the result.
    std::shared_ptr<std::optional<std::string>> spawnDial(base::clock& clock) {
        auto outcome = std::make_shared<std::optional<std::string>>();
        asio::co_spawn(io_, [outcome, address = address_, &clock]() -> asio::awaitable<void> {
            auto dial = secureDial(address, key{base::randomKey()}, clock);
            auto r = co_await std::move(dial);
            *outcome = r ? "logged in" : r.error().message();
        }, asio::detached);
        return outcome;
    }

    asio::io_context io_;
    testing_support::testCerts certs_;
    testing_support::testCerts::files pair_;
    std::shared_ptr<tlsServerSettings> tls_;
    asio::ip::tcp::acceptor ln_{io_};
    std::string address_;
    struct asked {
        std::string pub, token;
    };
    std::vector<asked> asked_;
    std::deque<accountAnswer> answers_;
};

}  // namespace corvane
