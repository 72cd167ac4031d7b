// Published vectors for the primitives: SHA-256 and HMAC-SHA-256, BLAKE2s, HMAC/HKDF, X25519,
// (X)ChaCha20-Poly1305.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "base/aead.h"
#include "base/blake2s.h"
#include "base/crypto.h"
#include "base/x25519.h"
#include "base/hex.h"

namespace {

// value() insists on a decoded result, so a malformed literal stops the test instead of being
// compared.
std::vector<std::uint8_t> unhex(std::string_view s) { return base::hexDecode(s).value(); }
// The text must be exactly 64 hex digits: the copy takes its length from the text and not from k,
// and k has no other initial value.
base::bytes32 key32(std::string_view s) {
    base::bytes32 k;
    auto v = unhex(s);
    std::copy(v.begin(), v.end(), k.begin());
    return k;
}
std::vector<std::uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }
// Values count up from the first and wrap after 255; counting(0x80, 32) gives 0x80 to 0x9f.
std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
    return v;
}

TEST(Sha256, Fips180Vectors) {
    EXPECT_EQ(base::hexEncode(base::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(base::hexEncode(base::sha256(ascii("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // This message has 56 bytes. The padding byte and the 8-byte length no longer fit into its
    // 64-byte block, so the hash has to add a second one.
    EXPECT_EQ(base::hexEncode(base::sha256(ascii("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HmacSha256, Rfc4231Vectors) {
    // Test case 2: a short key and data.
    EXPECT_EQ(base::hexEncode(base::hmacSha256(ascii("Jefe"), ascii("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Test case 6: a key longer than the block, which is hashed first.
    EXPECT_EQ(base::hexEncode(base::hmacSha256(std::vector<std::uint8_t>(131, 0xaa),
                                               ascii("Test Using Larger Than Block-Size Key - Hash Key First"))),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Blake2s, HashOfAbc) {
    EXPECT_EQ(base::hexEncode(base::blake2sHash(ascii("abc"))),
              "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// In keyed mode the key, padded to 64 bytes, is the first block. With no data it is also the last
// one, so final() must process it as such.
TEST(Blake2s, KeyedEmptyInput) {
    base::blake2s ctx(32, counting(0, 32));
    base::bytes32 out;
    ctx.final(out);
    EXPECT_EQ(base::hexEncode(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
}

// The RFC's self-test covers keyed mode, digest lengths and inputs crossing block boundaries.
TEST(Blake2s, SelfTestOfRfc7693) {
    // A repeatable byte sequence from a Fibonacci-like sum in wrapping 32-bit arithmetic, of which
    // the top byte is kept. For seed 3, a wraps to 0x9c07e307, the first t is 0x9c07e308 and the
    // first byte is 0x9c.
    auto seq = [](std::size_t n, std::uint32_t seed) {
        std::vector<std::uint8_t> out(n);
        std::uint32_t a = 0xDEAD4BADu * seed, b = 1;
        for (auto& x : out) {
            std::uint32_t t = a + b;
            a = b;
            b = t;
            x = static_cast<std::uint8_t>(t >> 24);
        }
        return out;
    };
    // Collects each digest made below, 4 output lengths by 6 input lengths, plain and keyed: 48 in
    // all. The order of the loops and updates is part of the expected value.
    base::blake2s all;
    for (std::size_t outlen : {16, 20, 28, 32}) {
        // 64 fills one block exactly and 65 goes one byte over. A full block may only be processed
        // as the last one when no more input follows, which is where such code tends to go wrong.
        for (std::size_t inlen : {0, 3, 64, 65, 255, 1024}) {
            auto in = seq(inlen, static_cast<std::uint32_t>(inlen));
            std::vector<std::uint8_t> md(outlen);
            base::blake2s plain(outlen);
            plain.update(in);
            plain.final(md);
            all.update(md);
            // The key is as long as the digest and is seeded with that length, so it varies with
            // the outer loop only.
            base::blake2s keyed(outlen, seq(outlen, static_cast<std::uint32_t>(outlen)));
            keyed.update(in);
            keyed.final(md);
            all.update(md);
        }
    }
    base::bytes32 out;
    all.final(out);
    // A mismatch tells that some combination is wrong but not which; compare the single digests to
    // find it.
    EXPECT_EQ(base::hexEncode(out), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, HmacAndKdf) {
    EXPECT_EQ(base::hexEncode(base::hmacBlake2s(ascii("test-key"), ascii("test-input"))),
              "ed378e02e152b574e0d9e01fb029a7066c3cc687917c28bf9dfe5b042769fa46");
    // All five fields are hex; key and input are decoded before use, the outputs are compared as
    // text.
    struct row {
        std::string key, input, t1, t2, t3;
    };
    const row rows[] = {
        {"746573742d6b6579", "746573742d696e707574",
         "6f0e5ad38daba1bea8a0d213688736f19763239305e0f58aba697f9ffc41c633",
         "df1194df20802a4fe594cde27e92991c8cae66c366e8106aaa937a55fa371e8a",
         "fac6e2745a325f5dc5d11a5b165aad08b0ada28e7b4e666b7c077934a4d76c24"},
        {"776972656775617264", "776972656775617264",
         "491d43bbfdaa8750aaf535e334ecbfe5129967cd64635101c566d4caefda96e8",
         "1e71a379baefd8a79aa4662212fcafe19a23e2b609a3db7d6bcba8f560e3d25f",
         "31e1ae48bddfbe5de38f295e5452b1909a1b4e38e183926af3780b0c1e1f0160"},
        {"", "", "8387b46bf43eccfcf349552a095d8315c4055beb90208fb1be23b894bc2ed5d0",
         "58a0e5f6faefccf4807bff1f05fa8a9217945762040bcec2f4b4a62bdfe0e86e",
         "0ce6ea98ec548f8e281e93e32db65621c45eb18dc6f0a7ad94178610a2f7338e"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.key);
        base::bytes32 t1, t2, t3;
        // HKDF computes each output after the first over the one before it, so a wrong t1 makes t2
        // and t3 wrong as well. Look at the first failing line first.
        base::hkdfBlake2s(unhex(r.key), unhex(r.input), &t1, &t2, &t3);
        EXPECT_EQ(base::hexEncode(t1), r.t1);
        EXPECT_EQ(base::hexEncode(t2), r.t2);
        EXPECT_EQ(base::hexEncode(t3), r.t3);
    }
}

TEST(X25519, Rfc7748Vectors) {
    // The scalar begins with 0xa5, whose low three bits are not zero, so the expected result
    // appears only if x25519 clamps the scalar itself.
    auto shared = base::x25519(key32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                               key32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
    ASSERT_TRUE(shared);
    EXPECT_EQ(base::hexEncode(*shared), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    auto alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(base::hexEncode(base::x25519Public(alice).value()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // One side of the exchange is enough here, because the expected secret is a fixed value and
    // not merely the other side's result.
    auto ab = base::x25519(alice, base::x25519Public(bob).value());
    EXPECT_EQ(base::hexEncode(ab.value()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(base::hexEncode(base::x25519Public(bob).value()),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // A low-order peer key gives an all-zero secret, which must fail.
    EXPECT_FALSE(base::x25519(alice, base::bytes32{}));

    base::bytes32 one{};
    // Coordinates are little-endian, so setting byte 0 makes the number 1.
    one[0] = 1;  // another point of small order
    EXPECT_FALSE(base::x25519(alice, one));
}

// Both AEAD tests seal this text. Its 114 bytes fill one 64-byte ChaCha20 block and part of a
// second, so the handling of a partial block is covered too.
const char* const sunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
    "be it.";

TEST(ChaChaPoly, Rfc8439Vector) {
    base::bytes32 key;
    auto k = counting(0x80, 32);
    std::copy(k.begin(), k.end(), key.begin());
    base::aeadNonce nonce;
    auto n = unhex("070000004041424344454647");
    std::copy(n.begin(), n.end(), nonce.begin());
    auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
    auto pt = ascii(sunscreen);
    // The sealed form is the ciphertext, as long as the text, followed by the 16-byte tag: 130
    // bytes here.
    std::vector<std::uint8_t> sealed(pt.size() + 16);
    base::chachaPoly c(key);
    ASSERT_TRUE(c.seal(nonce, pt, ad, sealed));
    // The last of the joined literals is the tag; those before it are the ciphertext.
    EXPECT_EQ(base::hexEncode(sealed),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71"
              "de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def0"
              "8e4b7a9de576d26586cec64b6116"
              "1ae10b594f09e26a7e902ecbd0600691");
    std::vector<std::uint8_t> back(pt.size());
    ASSERT_TRUE(c.open(nonce, sealed, ad, back));
    EXPECT_EQ(back, pt);
    // In place, and any flipped bit (ciphertext, tag or AD) is refused.
    std::vector<std::uint8_t> inplace = sealed;
    // The output is the first 114 bytes of the input itself, with the tag left behind it. This
    // works only if open() no longer needs a ciphertext byte once it has overwritten it.
    ASSERT_TRUE(c.open(nonce, inplace, ad, std::span(inplace).first(pt.size())));
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), inplace.begin()));
    // Position 0 lies in the ciphertext; 114 + 3 = 117 is the fourth byte of the tag.
    for (std::size_t pos : {std::size_t{0}, pt.size() + 3}) {
        auto bad = sealed;
        bad[pos] ^= 1;
        EXPECT_FALSE(c.open(nonce, bad, ad, back)) << pos;
    }
    auto badAd = ad;
    badAd[0] ^= 1;
    EXPECT_FALSE(c.open(nonce, sealed, badAd, back));
    // 15 bytes cannot even hold a tag. This must be refused before 16 is taken from the length,
    // which would wrap below zero.
    EXPECT_FALSE(c.open(nonce, std::span(sealed).first(15), ad, std::span(back).first(0)));
}

TEST(XChaChaPoly, DraftVectorAndHChaCha) {
    auto hkey = counting(0, 32);
    auto hnonce = unhex("000000090000004a0000000031415927");
    std::uint8_t sub[32];
    // This calls libsodium directly, with its default constant because of the null pointer.
    // XChaCha20 derives its subkey with this function from the key and the first 16 nonce bytes,
    // so a failure here points below xaeadSeal.
    crypto_core_hchacha20(sub, hnonce.data(), hkey.data(), nullptr);
    EXPECT_EQ(base::hexEncode(sub), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

    base::bytes32 key;
    auto k = counting(0x80, 32);
    std::copy(k.begin(), k.end(), key.begin());
    auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
    auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
    auto pt = ascii(sunscreen);
    std::vector<std::uint8_t> sealed(pt.size() + 16);
    // A span of fixed size does not check the length at run time in general, so the nonce literal
    // must decode to at least 24 bytes.
    std::span<const std::uint8_t, 24> n24(nonce.data(), 24);
    ASSERT_TRUE(base::xaeadSeal(key, n24, pt, ad, sealed));
    EXPECT_EQ(base::hexEncode(sealed),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64"
              "c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c"
              "97637da9768812f615c68b13b52e"
              "c0875924c1c7987947deafd8780acf49");
    std::vector<std::uint8_t> back(pt.size());
    ASSERT_TRUE(base::xaeadOpen(key, n24, sealed, ad, back));
    EXPECT_EQ(back, pt);
    // The last byte belongs to the tag. sealed itself is altered, so this has to come after the
    // successful open.
    sealed.back() ^= 1;
    EXPECT_FALSE(base::xaeadOpen(key, n24, sealed, ad, back));
}

}  // namespace
