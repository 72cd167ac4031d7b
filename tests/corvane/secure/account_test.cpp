// The account request against a real HTTP service on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/loop.h"
#include "corvane/secure/account.h"
#include "testing/account_service.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

class accountTest : public ::testing::Test {
protected:
    accountAnswer ask(const std::string& token, const std::string& pub, const std::string& secretFile = "") {
        return runTask(io_, checker_.asyncCheck(service_.url(), token, pub, secretFile, asio::use_awaitable));
    }
    std::string secretFile(const std::string& content) {
        std::ofstream(secretPath_) << content;
        return secretPath_;
    }
    void TearDown() override { std::filesystem::remove(secretPath_); }

    asio::io_context io_;
    testing_support::accountService service_;
    sessionChecker checker_{300ms};  // short, so a stalled service costs the test little
    std::string secretPath_ = "/tmp/corvane-relay-secret-" + std::to_string(::getpid());
};

TEST_F(accountTest, postsTheLoginAndAcceptsOnly200) {
    EXPECT_EQ(ask("tok", "ABCDEF"), accountAnswer::yes);
    auto r = service_.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/relay");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_FALSE(r.headers.contains("x-corvane-relay-key"));
    EXPECT_EQ(r.body, R"({"public":"ABCDEF","token":"tok"})");  // the key text exactly as given

    for (int status : {204, 302, 307, 401, 500}) {
        SCOPED_TRACE(status);
        service_.answer(status);
        std::size_t before = service_.count();
        EXPECT_EQ(ask("tok", "ab"), accountAnswer::no);
        EXPECT_EQ(service_.count(), before + 1);  // a redirect is the answer, not followed
    }
}

TEST_F(accountTest, relayKeyFromAFileReadAtEveryRequest) {
    EXPECT_EQ(ask("t", "k", secretFile("  first\n")), accountAnswer::yes);
    EXPECT_EQ(ask("t", "k", secretFile("second")), accountAnswer::yes);
    auto rs = service_.requests();
    EXPECT_EQ(rs.at(0).headers["x-corvane-relay-key"], "first");
    EXPECT_EQ(rs.at(1).headers["x-corvane-relay-key"], "second");

    // A file that cannot be read refuses without a request.
    EXPECT_EQ(ask("t", "k", "/nonexistent/relay-secret"), accountAnswer::no);
    EXPECT_EQ(service_.count(), 2u);
}

// No answer is not a no: the relay tells a silent service from one that refuses.
TEST_F(accountTest, stalledOrStoppedServiceIsSilent) {
    service_.stall();
    EXPECT_EQ(ask("t", "k"), accountAnswer::silent);
    service_.stop();
    EXPECT_EQ(ask("t", "k"), accountAnswer::silent);
}

TEST_F(accountTest, badUrlRefuses) {
    EXPECT_EQ(runTask(io_, checker_.asyncCheck("http://127.0.0.1:notaport", "t", "k", "", asio::use_awaitable)),
              accountAnswer::no);
}

}  // namespace
}  // namespace corvane
