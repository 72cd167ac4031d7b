// The session token's sources in their order, with a stand-in for the keychain tool.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "corvane/secure/session_token.h"

namespace corvane {
namespace {

class sessionTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique name into this array, so it has to be writable and not a
        // string literal.
        char tmpl[] = "/tmp/corvane-token-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string file(const std::string& name, const std::string& content) {
        auto path = dir_ + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    // A keychain tool that writes its arguments to a file and prints `out`, ending with `status`.
    std::string tool(const std::string& name, const std::string& out, int status) {
        // The shell's printf repeats '%s|' for each argument, so the args file holds every
        // argument followed by a bar. `out` is itself a printf format inside single quotes: a
        // backslash and n in it print a newline, and it must hold no quote or stray percent sign.
        auto path = file(name, "#!/bin/sh\nprintf '%s|' \"$@\" > " + dir_ + "/args\nprintf '" + out +
                                         "'\nexit " + std::to_string(status) + "\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Stream-buffer iterators keep whitespace, so the arguments come back exactly as written.
    std::string argsSeen() {
        std::ifstream in(dir_ + "/args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
};

TEST_F(sessionTokenTest, sourcesInOrder) {
    // Succeeds for every row that names it, so a row that expects failure or another token proves
    // that the search stopped before the keychain.
    auto keychain = tool("ok", "  from keychain\\n", 0);
    struct row {
        const char* name;
        tokenSources sources;
        std::string want;  // empty with ok=false: the sign-in error
        bool ok;
    } rows[] = {
        {"file trimmed, variable ignored", {file("f1", " tok\n"), "var", keychain}, "tok", true},
        {"missing file ends the search", {dir_ + "/none", "var", keychain}, "", false},
        {"empty file gives an empty token", {file("f2", ""), "", keychain}, "", true},
        {"variable as it is", {"", "var ", keychain}, "var ", true},
        {"keychain output trimmed", {"", "", keychain}, "from keychain", true},
        {"keychain tool fails", {"", "", tool("fails", "x", 1)}, "", false},
        {"no keychain tool", {"", "", dir_ + "/no-such-tool"}, "", false},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto got = sessionToken(r.sources);
        // Checked apart from the text because an empty token from an empty file is a success,
        // while a missing file is an error.
        ASSERT_EQ(got.has_value(), r.ok);
        if (r.ok) {
            EXPECT_EQ(*got, r.want);
        } else {
            EXPECT_EQ(got.error().message(), "sign in to the Corvane app first");
        }
    }
}

TEST_F(sessionTokenTest, aSessionFileTooLargeForATokenIsRefusedByName) {
    // 4096 bytes is the last size accepted. The refused sizes also show that a bad file does not
    // fall back to "var".
    for (auto [size, ok] : {std::pair<std::size_t, bool>{4096, true}, {4097, false}, {1 << 20, false}}) {
        SCOPED_TRACE(size);
        auto path = file("big", std::string(size, 't'));
        auto got = sessionToken({path, "var", ""});
        ASSERT_EQ(got.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(got.error().message(), "read " + path + ": file larger than 4096 bytes");
        }
    }
}

TEST_F(sessionTokenTest, keychainAskedForTheSessionAccount) {
    auto got = sessionToken({"", "", tool("security", "t", 0)});
    ASSERT_TRUE(got);
    // The bar after -w shows that nothing follows it. That option makes the macOS tool print only
    // the password.
    EXPECT_EQ(argsSeen(), "find-generic-password|-s|" + std::string(keychainService) + "|-a|session|-w|");
}

}  // namespace
}  // namespace corvane
