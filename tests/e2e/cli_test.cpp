// The command line as a user meets it: the built program, its exit status, its output streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "corvane/identity/address.h"
#include "corvane/identity/keyfile.h"
#include "process.h"

namespace {

using e2e::binary;
using e2e::runProgram;

// Runs the built program with many command lines and compares its exit status and output text
// exactly in most cases. cmd puts the program's path in front of the arguments, and runProgram
// returns the status and both streams. The first tests are tables of usage and option errors and
// of help lists. The AddrCommand tests work in a temporary directory and read the printed address
// and the key file back through the identity library, so program and library must agree.
std::vector<std::string> cmd(std::initializer_list<std::string> args) {
    std::vector<std::string> all{binary()};
    all.insert(all.end(), args);
    return all;
}

TEST(Cli, UsageAndFatalLines) {
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string dialUsage = "usage: corvane dial [flags] <cv-addr>\n";
    // No command at all ends with 2, the other rows with 1. Command names are case-sensitive, and
    // -h in their place is taken as a name. Options stop at the first plain argument, so in "a -v"
    // the -v counts as a second address. A switch takes no separate value, so in "-v false a" the
    // word false is the first address and a the second. An empty -relay= counts as missing.
    const row rows[] = {
        {cmd({}), 2, "usage: corvane relay|serve|dial [flags]\n"},
        {cmd({""}), 1, "unknown command \"\"\n"},
        {cmd({"-h"}), 1, "unknown command \"-h\"\n"},
        {cmd({"Serve"}), 1, "unknown command \"Serve\"\n"},
        {cmd({"dial"}), 1, dialUsage},
        {cmd({"dial", "a", "b"}), 1, dialUsage},
        {cmd({"dial", "a", "-v"}), 1, dialUsage},
        {cmd({"dial", "-v", "false", "a"}), 1, dialUsage},
        {cmd({"connect"}), 1, "usage: corvane connect [flags] <address>\n"},
        {cmd({"addr", "-key", "x"}), 1, "usage: corvane addr -key <file> -public-relay <host:port>\n"},
        {cmd({"addr", "-public-relay", "r:1"}), 1, "usage: corvane addr -key <file> -public-relay <host:port>\n"},
        {cmd({"serve", "-relay="}), 1, "serve: -relay is required\n"},
        {cmd({"serve"}), 1, "serve: -relay is required\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        auto result = runProgram(r.args);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.err, r.err);
        // Complaints go to standard error, so a script reading standard output gets nothing.
        EXPECT_EQ(result.out, "");
    }
}

TEST(Cli, OptionErrorsPrintTheLineAndTheOptionList) {
    const std::string relayList = "Usage of relay:\n  -listen string\n    \tTCP address to listen on (default \":7000\")\n";
    struct row {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Help that was asked for ends with 0 and a bad option with 2, but both print the list to
    // standard error. One dash or two makes no difference.
    const row rows[] = {
        {cmd({"relay", "-h"}), 0, relayList},
        {cmd({"relay", "--help"}), 0, relayList},
        {cmd({"relay", "-nope"}), 2, "flag provided but not defined: -nope\n" + relayList},
        {cmd({"relay", "-listen"}), 2, "flag needs an argument: -listen\n" + relayList},
        {cmd({"dial", "-port", "x1", "a"}), 2,
         "invalid value \"x1\" for flag -port: parse error\nUsage of dial:\n  -port int\n    \ttunnel port to connect "
         "to (default 1)\n  -v\tverbose WireGuard logs\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        auto result = runProgram(r.args);
        EXPECT_EQ(result.status, r.status);
        EXPECT_EQ(result.err, r.err);
    }
}

TEST(Cli, EveryCommandListsItsOptions) {
    const std::pair<const char*, const char*> expected[] = {
        {"addr", "  -key string\n    \tkey file\n  -public-relay string\n    \trelay host:port clients connect to\n"},
        {"connect", "  -listen string\n    \tlocal TCP listener (default \"127.0.0.1:0\")\n  -port int\n    \tremote "
                    "tunnel port (default 1)\n"},
        {"secure-relay", "  -auth-url string\n    \tlocal account API (default \"http://127.0.0.1:18788\")\n  -cert "
                         "string\n    \tTLS certificate\n  -cert-key string\n    \tTLS private key\n  -listen string\n "
                         "   \tTLS relay address (default \":7000\")\n"},
    };
    for (const auto& [command, list] : expected) {
        SCOPED_TRACE(command);
        auto result = runProgram(cmd({command, "-help"}));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.err, std::string("Usage of ") + command + ":\n" + list);
    }
    // Only pieces of serve's list are compared, so a change elsewhere in it passes here.
    auto serve = runProgram(cmd({"serve", "-h"}));
    EXPECT_EQ(serve.status, 0);
    EXPECT_NE(serve.err.find("  -v\tverbose WireGuard logs\n"), std::string::npos);
    EXPECT_NE(serve.err.find("  -udp-port int\n    \tUDP port for direct paths (default: random); fix it to port-forward it\n"),
              std::string::npos);
    EXPECT_NE(serve.err.find(":41641\n"), std::string::npos);
}

class AddrCommand : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time apart. Tests within one process
    // share the path, which is why it is removed both before and after each.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("corvane-addr-" + std::to_string(::getpid()));
    // Removes without creating: a test that needs the directory makes it itself. A missing path is
    // no error for remove_all.
    void SetUp() override { std::filesystem::remove_all(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(AddrCommand, CreatesTheKeyFileOnceAndPrintsAStableAddress) {
    // Neither dir nor "new" exists yet, so the program has to create the parents of the key file
    // too.
    auto keyPath = (dir / "new" / "server.key").string();
    auto first = runProgram(cmd({"addr", "-key", keyPath, "-public-relay", "relay.invalid:7000"}));
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    ASSERT_TRUE(first.out.ends_with("\n"));
    auto parsed = corvane::parseAddr(first.out.substr(0, first.out.size() - 1));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->relay, "relay.invalid:7000");
    // This call would make new keys if the program had left no file, and the comparisons below
    // would then fail. They therefore also prove that the file was written.
    auto keys = corvane::loadOrCreateKey(keyPath);
    ASSERT_TRUE(keys.keys);
    // The address holds the public key derived from the file's private key, and the preshared key
    // as stored.
    EXPECT_EQ(parsed->pub, *corvane::publicKey(keys.keys->priv));
    EXPECT_EQ(parsed->psk, keys.keys->psk);

    auto second = runProgram(cmd({"addr", "-key", keyPath, "-public-relay", "relay.invalid:7000"}));
    // Equal output shows that the second run read the existing file; new keys would give another
    // address.
    EXPECT_EQ(second.out, first.out);
}

TEST_F(AddrCommand, MissingRelayCreatesNoFileAndBadFilesAreFatal) {
    auto keyPath = (dir / "server.key").string();
    EXPECT_EQ(runProgram(cmd({"addr", "-key", keyPath})).status, 1);
    // The missing relay is noticed before the key file is touched, so a mistyped command leaves
    // nothing behind.
    EXPECT_FALSE(std::filesystem::exists(keyPath));

    std::filesystem::create_directories(dir);
    // The key path exists but is a directory, which must be reported as a read error and not
    // treated as a missing file to create.
    auto result = runProgram(cmd({"addr", "-key", dir.string(), "-public-relay", "r:1"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "read " + dir.string() + ": is a directory\n");
}

}  // namespace
