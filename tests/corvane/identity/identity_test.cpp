// Keys, tunnel addresses, the key file and the connection address.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <asio.hpp>

#include "base/base64url.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/hex.h"
#include "corvane/identity/address.h"
#include "corvane/identity/keyfile.h"

namespace corvane {
namespace {

// Gives consecutive bytes that wrap at 256, so keyOf(0xa0) runs from a0 to bf and different
// arguments give different keys.
key keyOf(std::uint8_t first) {
    key k;
    for (std::size_t i = 0; i < k.bytes.size(); ++i) k.bytes[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

TEST(Key, TextAndShortForms) {
    key k = keyOf(0xa0);
    EXPECT_EQ(k.string(), base::hexEncode(k.bytes));
    EXPECT_EQ(k.shortString(), "a0a1a2a3");
    key other = k;
    // Byte 4 is the first one past the short form, which covers bytes 0 to 3. Two different keys
    // can therefore share a short form, and it must not be used to tell keys apart.
    other.bytes[4] ^= 1;
    EXPECT_EQ(other.shortString(), k.shortString());
    EXPECT_EQ(parseKey(base::hexEncode(k.bytes)), k);
}

TEST(Key, ParseRefusesAnythingButThirtyTwoBytes) {
    std::string good(64, 'A');
    EXPECT_TRUE(parseKey(good));
    std::string blank = good;
    // The length stays 64, so the character check alone has to refuse this text. The "0x" case
    // below works the same way: 2 + 62 characters is the right length, but "x" is no hex digit.
    blank[31] = ' ';
    for (const std::string& bad : {std::string(62, 'a'), std::string(66, 'a'), std::string(63, 'a'), blank,
                                   std::string("0x") + std::string(62, 'a'), std::string()}) {
        SCOPED_TRACE(bad);
        auto parsed = parseKey(bad);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), "want 64 hex characters");
    }
}

TEST(Key, PublicKeyMatchesTheX25519Vector) {
    // RFC 7748, section 6.1: Alice's private and public key.
    auto priv = parseKey("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    ASSERT_TRUE(priv);
    auto pub = publicKey(*priv);
    ASSERT_TRUE(pub);
    EXPECT_EQ(pub->string(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

TEST(Key, TunnelAddressIsThePrefixAndTheKeysHash) {
    // The public key of RFC 7748's Alice; its SHA-256 begins 300c9c9603b92a4b39ed3958bf.
    auto pub = parseKey("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    ASSERT_TRUE(pub);
    auto a = peerIP(*pub);
    // The 16 bytes are a 3-byte prefix, fd 63 76, followed by the first 13 bytes of the hash. The
    // 30 in the second group is thus already the hash's first byte, and 0c9c prints as c9c.
    // Changing the split would give each key a different address.
    EXPECT_EQ(asio::ip::make_address_v6(a).to_string(), "fd63:7630:c9c:9603:b92a:4b39:ed39:58bf");
    EXPECT_NE(a, peerIP(keyOf(2)));
}

// The process id and the test name keep the folders of parallel runs apart. SetUp clears leftovers
// but does not create the folder, so a test begins with no key file and no parent directory until
// it makes them.
class KeyFileTest : public ::testing::Test {
protected:
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("corvane-keyfile-" + std::to_string(::getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::remove_all(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string write(const std::string& text) {
        std::filesystem::create_directories(dir);
        auto path = (dir / "key.json").string();
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the path is returned. An earlier file is truncated, which lets the table tests reuse one
        // path for all their rows.
        std::ofstream(path) << text;
        return path;
    }
};

TEST_F(KeyFileTest, CreatesFileAndDirectoriesThenReadsTheSameKeys) {
    auto path = (dir / "a" / "b" / "key.json").string();
    // This common mask would let 0644 files and 0755 directories through, so the 0600 and 0700
    // checked below must come from the code itself. The mask belongs to the whole process and is
    // put back right after the call.
    mode_t old = ::umask(022);
    auto first = loadOrCreateKey(path);
    ::umask(old);
    ASSERT_TRUE(first.keys) << first.keys.error().message();
    EXPECT_TRUE(first.created);
    // The size follows from the layout compared below: 2 for the opening line, 14 + 64 + 3 for the
    // private line, 10 + 64 for the psk and 4 for the ending, 161 in all.
    EXPECT_EQ(std::filesystem::file_size(path), 161u);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(*base::readFile(path), "{\n  \"private\": \"" + first.keys->priv.string() + "\",\n  \"psk\": \"" +
                                         first.keys->psk.string() + "\"\n}\n");

    auto second = loadOrCreateKey(path);
    ASSERT_TRUE(second.keys);
    EXPECT_FALSE(second.created);
    EXPECT_EQ(second.keys->priv, first.keys->priv);
    EXPECT_EQ(second.keys->psk, first.keys->psk);
}

TEST_F(KeyFileTest, APlantedLinkIsReplacedNeverFollowed) {
    std::filesystem::create_directories(dir);
    auto path = (dir / "key.json").string();
    auto target = dir / "elsewhere";
    std::filesystem::create_symlink(target, path);  // dangling: reads as a missing key file
    auto created = loadOrCreateKey(path);
    ASSERT_TRUE(created.keys) << created.keys.error().message();
    EXPECT_TRUE(created.created);
    // Opening the path for writing in the usual way would follow the link and create this target.
    // The next check uses symlink_status for the same reason: it looks at the path itself, not at
    // what a link points to.
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
    // Nothing but the key file is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(KeyFileTest, AProcessHoldingKeysWritesNoCoreFile) {
    auto path = write("{\"private\": \"" + std::string(64, 'a') + "\", \"psk\": \"" + std::string(64, 'b') + "\"}");
    ASSERT_TRUE(loadOrCreateKey(path).keys);
    // Both settings belong to the process, not to the loaded keys. The size limit alone is not
    // enough, since Linux does not apply it when cores are piped to a program; the cleared
    // dumpable flag covers that case.
    rlimit core{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
    EXPECT_EQ(core.rlim_cur, 0u);
    EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
}

TEST_F(KeyFileTest, AcceptsUppercaseAndOtherKeyCasesWithoutRewriting) {
    std::string text = "{\"PRIVATE\": \"" + std::string(64, 'A') + "\", \"Psk\": \"" + std::string(64, 'b') +
                       "\", \"other\": 5}";
    auto path = write(text);
    auto loaded = loadOrCreateKey(path);
    ASSERT_TRUE(loaded.keys) << loaded.keys.error().message();
    EXPECT_EQ(loaded.keys->priv.string(), std::string(64, 'a'));
    // Loading accepts the odd spelling but must leave the file byte for byte as it was, including
    // the unknown "other" entry. Only the key in memory takes the lowercase form.
    EXPECT_EQ(*base::readFile(path), text);
}

TEST_F(KeyFileTest, WrapsEveryErrorWithThePath) {
    const std::string good(64, 'c');
    struct row {
        std::string text;
        std::string suffix;  // after "<path>: "
    };
    // The private key is checked before the psk, so "null", which holds neither, is reported as a
    // bad private key. A missing entry gives the same message as one of the wrong length, while a
    // wrong JSON type gets a message of its own.
    const row rows[] = {
        {"{\"private\": \"" + std::string(62, 'c') + "\", \"psk\": \"" + good + "\"}", "private: want 64 hex characters"},
        {"{\"private\": \"" + good + "\"}", "psk: want 64 hex characters"},
        {"null", "private: want 64 hex characters"},
        {"{\"private\": 5, \"psk\": \"" + good + "\"}", "cannot decode number into private (want a string)"},
        {"[]", "cannot decode array into a key file"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        auto path = write(r.text);
        auto loaded = loadOrCreateKey(path);
        ASSERT_FALSE(loaded.keys);
        EXPECT_FALSE(loaded.created);
        EXPECT_EQ(loaded.keys.error().message(), path + ": " + r.suffix);
    }
}

// A broken key file is reported by where it breaks, never by what it holds: the text around the error
// would be the private key itself.
TEST_F(KeyFileTest, ErrorsNeverShowTheFilesContent) {
    const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct row {
        std::string text;
        std::string message;  // after "<path>: "
    };
    // Byte positions count from 1. The text up to the opening quote of the private value takes 13
    // bytes, so a newline after 40 characters of the secret is byte 54, and a bad byte after all
    // 64 is byte 78. The wrong-type row spells its key "pRiVaTe", but the message uses the fixed
    // name "private", so not even the key's spelling is echoed.
    const row rows[] = {
        {"", "unexpected end of JSON input"},
        {"{", "unexpected end of JSON input"},
        {"{\"private\": \"" + secret, "unexpected end of JSON input"},
        {"{\"private\": \"" + secret.substr(0, 40) + "\n" + secret.substr(40) + "\"}", "invalid JSON at byte 54"},
        {"{\"private\": \"" + secret + "\"} " + secret, "invalid JSON at byte 81"},
        {"{\"private\": x" + secret + "}", "invalid JSON at byte 13"},
        {"{\"private\": \"" + secret + "\xff\"}", "invalid JSON at byte 78"},
        {"{\"pRiVaTe\": [\"" + secret + "\"]}", "cannot decode array into private (want a string)"},
        {"{\"private\": \"" + secret + "\", \"psk\": \"" + secret + "0\"}", "psk: want 64 hex characters"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        auto path = write(r.text);
        auto loaded = loadOrCreateKey(path);
        ASSERT_FALSE(loaded.keys);
        EXPECT_EQ(loaded.keys.error().message(), path + ": " + r.message);
    }
}

TEST_F(KeyFileTest, ADirectoryGivesTheReadErrorUnchanged) {
    std::filesystem::create_directories(dir);
    auto loaded = loadOrCreateKey(dir.string());
    ASSERT_FALSE(loaded.keys);
    EXPECT_FALSE(loaded.created);
    // The read error already names the path, so the "<path>: " prefix of the other errors is not
    // added here.
    EXPECT_EQ(loaded.keys.error().message(), "read " + dir.string() + ": is a directory");
}

TEST(Address, RoundTripsAndHasTheDocumentedLength) {
    cvAddr a{keyOf(1), keyOf(100), "10.0.0.1:7000"};
    auto text = a.string();
    // The encoded part holds two 32-byte keys and the 13 characters of the relay, 77 bytes.
    // Unpadded base64 turns these into 103 characters, and the "cv" in front makes 105.
    EXPECT_EQ(text.size(), 105u);
    EXPECT_EQ(parseAddr(text), a);
    // Line breaks inside and after the text are skipped, so an address wrapped when pasted still
    // parses. A space gets no such treatment and is refused in the test below.
    EXPECT_EQ(parseAddr(text.substr(0, 50) + "\n" + text.substr(50) + "\r\n"), a);
    // The relay is carried as plain text and is not checked for a host and port at this stage.
    for (const char* relay : {"x", "not a host:port", "[::1]:7000"}) {
        cvAddr other{keyOf(3), keyOf(4), relay};
        EXPECT_EQ(parseAddr(other.string()), other) << relay;
    }
}

TEST(Address, RefusesEverythingElse) {
    auto text = cvAddr{keyOf(1), keyOf(2), "relay:1"}.string();
    std::string plus = text;
    // "+" and "/" belong to the standard base64 alphabet; the URL form has "-" and "_" in their
    // place.
    plus[10] = '+';
    std::string slash = text;
    slash[10] = '/';
    // 64 bytes are exactly the two keys, which leaves no byte for the relay.
    std::vector<std::uint8_t> keysOnly(64, 7);
    std::string emptyRelay = "cv" + base::base64UrlEncode(keysOnly);
    // 66 bytes fill 88 characters with nothing left over, so the extra "A" stands alone and its 6
    // bits cannot make a byte.
    std::vector<std::uint8_t> sixtySix(66, 7);
    std::string lonelyLastChar = "cv" + base::base64UrlEncode(sixtySix) + "A";
    // The "cv" prefix is required and case-sensitive. Padding is refused even where it would fit:
    // this address encodes 71 bytes, for which standard base64 would add exactly one "=".
    for (const std::string& bad : {std::string(), std::string("c"), std::string("cv"), "CV" + text.substr(2),
                                   text.substr(2), plus, slash, text + "=", text.substr(0, 40) + " " + text.substr(40),
                                   emptyRelay, lonelyLastChar}) {
        SCOPED_TRACE(bad);
        auto parsed = parseAddr(bad);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), "not a corvane address");
    }
}

}  // namespace
}  // namespace corvane
