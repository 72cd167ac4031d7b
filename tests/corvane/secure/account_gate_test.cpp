// The account gate: a fixed number of requests at once, re-checks ahead of logins, and places given
// back by tickets that are dropped, granted or not.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <optional>
#include <string>
#include <vector>

#include "corvane/secure/account_gate.h"
#include "corvane/secure/login_rate.h"
#include "testing/loop.h"

namespace corvane {
namespace {

using kind = accountGate::kind;

TEST(AccountGate, RechecksGoAheadOfLoginsWithinTheLimit) {
    asio::io_context io;
    accountGate gate(2);
    std::vector<std::string> order;
    std::vector<std::optional<accountGate::ticket>> held(5);
    auto runReady = [&] { settle(io); };
    auto wait = [&](std::size_t i, kind k, std::string name) {
        held[i].emplace(gate.enter(k, io.get_executor()));
        asio::co_spawn(io, [&, i, name]() -> asio::awaitable<void> {
            if (co_await held[i]->wait()) order.push_back(name);
        }, asio::detached);
        runReady();
    };
    wait(0, kind::login, "login 1");
    wait(1, kind::login, "login 2");
    wait(2, kind::login, "login 3");    // queued: two in flight
    wait(3, kind::recheck, "recheck");  // queued after it, served before it
    EXPECT_EQ(gate.running(), 2);
    EXPECT_EQ(gate.waiting(), 2u);
    EXPECT_EQ(order, (std::vector<std::string>{"login 1", "login 2"}));

    held[0].reset();
    runReady();
    EXPECT_EQ(order.back(), "recheck");
    EXPECT_EQ(gate.running(), 2);
    held[1].reset();
    runReady();
    EXPECT_EQ(order.back(), "login 3");

    // A ticket dropped while it waits leaves the queue; the place goes to the next one.
    wait(4, kind::login, "login 4");
    EXPECT_EQ(gate.waiting(), 1u);
    held[4].reset();
    runReady();
    EXPECT_EQ(gate.waiting(), 0u);
    EXPECT_EQ(gate.running(), 2);
    held[2].reset();
    held[3].reset();
    EXPECT_EQ(gate.running(), 0);
}

TEST(LoginRate, BurstThenSteadyRatePerSource) {
    loginRate rate(3, 2.0);  // three at once, then one every half second
    base::timePoint t{};
    auto a = sourceOf(asio::ip::make_address("192.0.2.1"));
    auto b = sourceOf(asio::ip::make_address("192.0.2.2"));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.allow(a, t)) << i;
    EXPECT_FALSE(rate.allow(a, t));
    EXPECT_TRUE(rate.allow(b, t)) << "another source has its own bucket";
    EXPECT_FALSE(rate.allow(a, t + std::chrono::milliseconds(499)));
    EXPECT_TRUE(rate.allow(a, t + std::chrono::milliseconds(500) + std::chrono::milliseconds(499)));
    EXPECT_FALSE(rate.allow(a, t + std::chrono::milliseconds(999)));
}

TEST(LoginRate, RefilledBucketsAreForgottenAsTheTableGrows) {
    loginRate rate(2, 1.0);
    base::timePoint t{};
    for (unsigned i = 0; i < 3000; ++i) {
        asio::ip::address_v4::bytes_type bytes{10, static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i), 1};
        (void)rate.allow(sourceOf(asio::ip::address_v4(bytes)), t + std::chrono::seconds(i));
    }
    // Each source's bucket is full again two seconds later: only the last few are kept.
    EXPECT_LT(rate.tracked(), 1100u);
}

}  // namespace
}  // namespace corvane
