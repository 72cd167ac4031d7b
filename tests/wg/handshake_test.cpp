// The handshake against published Noise vectors and the end-to-end WireGuard vector, plus the
// replay, flood and cookie rules.
#include <gtest/gtest.h>

#include <cstring>

#include "base/aead.h"
#include "base/crypto.h"
#include "base/x25519.h"
#include "test_util.h"
#include "wg/cookie.h"
#include "wg/handshake.h"
#include "wg/noise.h"

namespace {

using namespace wgtest;
using namespace std::chrono_literals;

// The Noise IKpsk2 steps reproduce the cacophony vector when prologue and payloads are swapped in.
TEST(Noise, CacophonyIKpsk2Vector) {
    // Both static keys, both ephemeral keys and the preshared key are fixed, so each message can
    // be compared byte for byte.
    auto prologue = unhex("4a6f686e2047616c74");
    auto psk = key32("54686973206973206d7920417573747269616e20706572737065637469766521");
    auto iStatic = key32("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1");
    auto iEph = key32("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a");
    auto rStatic = key32("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893");
    auto rEph = key32("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b");
    auto rStaticPub = base::x25519Public(rStatic).value();
    // Checked before any message is built, so a fault in the curve arithmetic shows up here and
    // not as an unexplained mismatch in the handshake bytes.
    EXPECT_EQ(base::hexEncode(rStaticPub), "31e0303fd6418d2f8c0e78b91f22e8caed0fbe48656dcf4767e4834f701b8f62");
    auto payload1 = unhex("4c756477696720766f6e204d69736573");
    auto payload2 = unhex("4d757272617920526f746862617264");

    // In the IK pattern the initiator knows the responder's static key beforehand, so both sides
    // start from the same prologue and that key. init and resp are separate states that must then
    // change in step.
    auto init = wg::noise::initialState(prologue, rStaticPub);
    // The order is static public key, static-static shared secret, ephemeral private key,
    // ephemeral public key. The initiator's static private key is not handed over here; its
    // product with the responder's key is computed by the caller.
    wg::noise::initiatorKeys keys{base::x25519Public(iStatic).value(), base::x25519(iStatic, rStaticPub).value(),
                                  iEph, base::x25519Public(iEph).value()};
    // The 16-byte payload gives 112 bytes: 32 for the ephemeral key, 32 + 16 for the sealed static
    // key and 16 + 16 for the sealed payload.
    std::vector<std::uint8_t> msg1(wg::noise::initiationBodySize(payload1.size()));
    ASSERT_TRUE(wg::noise::writeInitiation(init, keys, rStaticPub, payload1, msg1));
    EXPECT_EQ(base::hexEncode(msg1),
              "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c7944001e21de9f98ddd8e2ad57527207feb5"
              "6253c9c94a9e496782ecfcb2a75fbcaf1b52948cc48daefe660c62119ab5000980c84831215f2441eba616548e832985"
              "464cf17e51ee93109008399a21f7e13f");

    auto resp = wg::noise::initialState(prologue, rStaticPub);
    base::bytes32 seenStatic;
    // Reading takes two calls on the same state. This one needs just the responder's private key
    // and yields the sender's static key, which the second call's shared secret depends on, so the
    // order cannot be swapped.
    ASSERT_TRUE(wg::noise::readInitiationStatic(resp, rStatic, msg1, seenStatic));
    EXPECT_EQ(seenStatic, keys.staticPublic);
    std::vector<std::uint8_t> got1(payload1.size());
    // The responder computes the static-static secret from its own private key and the key just
    // read. It equals the one the initiator put in keys, otherwise the payload would not open.
    ASSERT_TRUE(wg::noise::readInitiationPayload(resp, base::x25519(rStatic, seenStatic).value(), msg1, got1));
    EXPECT_EQ(got1, payload1);

    // 32 bytes of ephemeral key plus the 15-byte payload and its 16-byte tag make 63.
    std::vector<std::uint8_t> msg2(wg::noise::responseBodySize(payload2.size()));
    base::bytes32 iEphPub;
    // The initiator's ephemeral public key travels in the clear as the first 32 bytes of the first
    // message.
    std::memcpy(iEphPub.data(), msg1.data(), 32);
    ASSERT_TRUE(wg::noise::writeResponse(resp, rEph, base::x25519Public(rEph).value(), iEphPub, seenStatic, psk,
                                         payload2, msg2));
    EXPECT_EQ(base::hexEncode(msg2),
              "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f144808843cb765f2caef0751b8f007572dab032"
              "2217755c0632f365717edbf34d33e87a");
    std::vector<std::uint8_t> got2(payload2.size());
    // init must be the state that writeInitiation left behind, since the response continues its
    // hash and chaining key. Both private keys of the initiator are needed, because the
    // responder's new ephemeral key is combined with each of them.
    ASSERT_TRUE(wg::noise::readResponse(init, iEph, iStatic, psk, msg2, got2));
    EXPECT_EQ(got2, payload2);
    EXPECT_EQ(base::hexEncode(init.hash), "f5191b875290abcd41347ac3622d9679688a7e980229cb937ef748336cfde0e5");
    // Equal hashes mean that both sides took in the same transcript.
    EXPECT_EQ(init.hash, resp.hash);

    base::bytes32 t1, t2;
    // The first key carries data from initiator to responder, the second the other way.
    wg::noise::split(init, t1, t2);
    auto seal = [](const base::bytes32& k, std::uint64_t n, std::string_view hexPayload) {
        auto p = unhex(hexPayload);
        std::vector<std::uint8_t> out(p.size() + 16);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda
        // returns a string.
        EXPECT_TRUE(base::aeadSeal(k, n, p, {}, out));
        return base::hexEncode(out);
    };
    EXPECT_EQ(seal(t1, 0, "462e20412e20486179656b"), "8153ca9833bc3c1b91a7e66e5f4d4f5b59bf9e64c2f20d15f0bba7");
    EXPECT_EQ(seal(t2, 0, "4361726c204d656e676572"), "07af0c9c86e1b4e80f36b04ff7688d51141af3debd0332f0a705ef");
    // Nonces count per key: the third transport message is the second one under t1, so it takes
    // nonce 1 although t2 was used in between.
    EXPECT_EQ(seal(t1, 1, "4a65616e2d426170746973746520536179"),
              "6ab1467c0448cc78394494abaaf23afce0e234315d6e2624dcbfa8a21c1c4d073d");
}

// The fixed inputs of the end-to-end vector.
struct vectorFixture : ::testing::Test {
    base::bytes32 siPriv = key32("78660f3a76e5189611224acb7d665909ee59be9d6a05e88994764c90b419164d");
    base::bytes32 srPriv = key32("405ea69d9c4cde87ae2f11f751dcb0e934846cf3a38c28980a25cd8cf355e36e");
    // This key and the next are passed directly to createInitiation and createResponse, so the
    // messages do not depend on random numbers.
    base::bytes32 eiPriv = key32("e8393b192fc90f9ca781853bb517e6ecdb4765ea1d2c9f869c9a8a5dc1c5dd65");
    base::bytes32 erPriv = key32("78f4d70e01a0611e5c828fa291d7f152376bface59f12375ac133417562a4e67");
    base::bytes32 psk = key32("c8f947eb9ff3173c24826a65ded82d3dfc2feacd6b0fa346596c36b63311e988");
    wg::tai64nStamp stamp{};
    wg::localIdentity initiator, responder;
    wg::peerSecrets responderAsSeen, initiatorAsSeen;
    // A fixed starting point; the tests pass offsets from it and never read a clock.
    wg::timePoint now{};

    void SetUp() override {
        auto s = unhex("400000006592008a00000000");
        std::copy(s.begin(), s.end(), stamp.begin());
        initiator = {siPriv, base::x25519Public(siPriv).value(), true};
        responder = {srPriv, base::x25519Public(srPriv).value(), true};
        // One computation serves both sides, since the shared secret is the same whichever private
        // key it starts from.
        auto ss = base::x25519(siPriv, responder.publicKey).value();
        responderAsSeen = {responder.publicKey, psk, ss, true};
        initiatorAsSeen = {initiator.publicKey, psk, ss, true};
    }

    template <std::size_t N>
    static std::string withMacs(auto& msg, const base::bytes32& receiverPublic) {
        std::array<std::uint8_t, N> bytes;
        msg.emit(bytes);
        // A fresh generator holds no cookie, so mac2 stays zero; that is the run of 16 zero bytes
        // ending both expected messages. The key belongs to the receiver, not the sender.
        wg::cookieGenerator gen;
        gen.setKey(receiverPublic);
        gen.addMacs(bytes, wg::timePoint{});
        return base::hexEncode(bytes);
    }
};

TEST_F(vectorFixture, TimestampLabel) {
    // 2024-01-01T00:00:00Z plus a fraction whose low 24 bits are cleared.
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200)) + std::chrono::nanoseconds(0x12345678);
    // TAI64N adds 2^62 and here 10 to the Unix seconds: 1704067200 is 0x65920080, which becomes
    // 0x6592008a. The nanoseconds 0x12345678 become 0x12000000, so times less than about 16.8 ms
    // apart can share a stamp.
    EXPECT_EQ(base::hexEncode(wg::tai64n(t)), "400000006592008a12000000");
}

TEST_F(vectorFixture, EndToEndBytes) {
    EXPECT_EQ(base::hexEncode(wg::mac1KeyOf(responder.publicKey)),
              "5478333a7c49d1866791a687c8feed2602a779048e4c9ea7814f1055fc42be67");
    EXPECT_EQ(base::hexEncode(wg::cookieKeyOf(responder.publicKey)),
              "3a970ae8a07f3e541805c4e5ed7e9f51d13b0cbf2238eb8c3ee94f23942fcd39");

    wg::handshake ih;
    wg::initiationMessage init;
    ASSERT_TRUE(wg::createInitiation(ih, initiator, responderAsSeen, eiPriv, stamp, 0x11223344, init));
    // The index 0x11223344 appears as 44332211 because integers are little-endian on the wire.
    std::string initHex = withMacs<wg::initiationSize>(init, responder.publicKey);
    EXPECT_EQ(initHex,
              "01000000" "44332211"
              "1fb22d22843e83c5616c4e80caa091331a66ff0e74573e68e084dd145172a45c"
              "887006ed4facd758cbf74d23d791a8ad13910525629a4a2f395835df13044854fefcb33ec767ea9ad23311fedd543bb4"
              "de2e7784d20071114423df252d7873c2967c8c5aa3bebcdd22072704"
              "d2a44753fe9a9b404c67d0373a83fbfb" "00000000000000000000000000000000");

    // From here the responder works from the bytes alone, so emit and parse are tested along with
    // the cryptography.
    auto bytes = unhex(initHex);
    wg::cookieChecker checker;
    checker.setKey(responder.publicKey);
    ASSERT_TRUE(checker.checkMac1(bytes));
    auto parsed = wg::initiationMessage::parse(bytes).value();
    // Opening reveals who is calling without touching a handshake; finishInitiation then needs
    // that peer's secrets and its handshake state to accept the message.
    auto opened = wg::openInitiation(responder, parsed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->initiatorStatic, initiator.publicKey);
    wg::handshake rh;
    ASSERT_EQ(wg::finishInitiation(rh, initiatorAsSeen, *opened, parsed, now), wg::initiationVerdict::accepted);

    wg::responseMessage resp;
    ASSERT_TRUE(wg::createResponse(rh, initiatorAsSeen, erPriv, 0x55667788, resp));
    std::string respHex = withMacs<wg::responseSize>(resp, initiator.publicKey);
    // The response carries the responder's own index first, then the initiator's index echoed
    // back.
    EXPECT_EQ(respHex, "02000000" "88776655" "44332211"
                       "cfb82a4c40ec91c20e0c4c131a3bdb7933b30187945a5205f25d5faa6eb68e67"
                       "56b8df74c1900274999e9e40b6330635"
                       "de0b96b03369a70582ac6e73b88c8211" "00000000000000000000000000000000");

    ASSERT_TRUE(wg::consumeResponse(ih, initiator, responderAsSeen, wg::responseMessage::parse(unhex(respHex)).value()));
    auto ik = wg::beginSession(ih).value();
    auto rk = wg::beginSession(rh).value();
    EXPECT_EQ(base::hexEncode(ik.send), "0ae44e3d68ee41cd7d9830e24931abf80bfc0ec1448b42409a83e6b1b2d03eb9");
    EXPECT_EQ(base::hexEncode(ik.receive), "cc66fd2717a8068a93b1eebc9ed2201be83588c0443afb26cc970adafd7ae753");
    // One side's sending key must be the other's receiving key.
    EXPECT_EQ(rk.send, ik.receive);
    EXPECT_EQ(rk.receive, ik.send);
    EXPECT_TRUE(ik.initiator);
    EXPECT_FALSE(rk.initiator);
    // Each side addresses its data with the index the other one chose.
    EXPECT_EQ(ik.remoteIndex, 0x55667788u);
    EXPECT_EQ(rk.remoteIndex, 0x11223344u);
    // Both handshakes are spent.
    EXPECT_EQ(ih.state, wg::handshakeState::zeroed);
    EXPECT_FALSE(wg::beginSession(ih));

    // The cookie reply of the vector, and the mac2 it leads to.
    auto secret = key32("700f56d7e6db0eaa38feeb3281a10e76db44fe1aee9922d624f7815c4cf2870a");
    auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
    auto source = unhex("7f0000019c40");
    // The secret and nonce are given explicitly to make the reply repeatable. The reply is bound
    // to the mac1 inside bytes, so it has to be made from the message with its macs in place.
    auto reply = checker.makeReplyWith(bytes, 0x11223344, source, secret, std::span<const std::uint8_t, 24>(nonce.data(), 24));
    ASSERT_TRUE(reply);
    std::array<std::uint8_t, wg::cookieReplySize> replyBytes;
    reply->emit(replyBytes);
    EXPECT_EQ(base::hexEncode(replyBytes),
              "03000000" "44332211" "404142434445464748494a4b4c4d4e4f5051525354555657"
              "4a607ca3468ec1ba5bff90c93095c6b2c3483a1e2b21d14a09c239372af68371");
    wg::cookieGenerator gen;
    gen.setKey(responder.publicKey);
    std::array<std::uint8_t, wg::initiationSize> again;
    init.emit(again);
    EXPECT_FALSE(gen.consumeReply(*reply, now)) << "no mac1 sent yet";
    // The same message and key give the same mac1 as in bytes, which is why this generator can
    // open a reply made for the earlier copy.
    gen.addMacs(again, now);
    ASSERT_TRUE(gen.consumeReply(*reply, now));
    EXPECT_FALSE(gen.consumeReply(*reply, now)) << "one cookie per message";
    gen.addMacs(again, now + 1s);
    // The last 16 bytes are mac2, now computed from the cookie.
    EXPECT_EQ(base::hexEncode(std::span(again).last(16)), "f7e7f9182c856729278034cc6e58fa36");
    // A cookie exactly cookieRefreshTime old no longer counts, and mac2 is written back to zero,
    // not left at its earlier value.
    gen.addMacs(again, now + wg::cookieRefreshTime);
    EXPECT_EQ(base::hexEncode(std::span(again).last(16)), "00000000000000000000000000000000") << "cookie expired";
}

TEST_F(vectorFixture, WithoutPresharedKey) {
    // The preshared key enters with the response, so the initiation is unaffected and the
    // comparison starts at the response tag and the session keys. The other inputs match
    // EndToEndBytes.
    responderAsSeen.presharedKey = {};
    initiatorAsSeen.presharedKey = {};
    wg::handshake ih, rh;
    wg::initiationMessage init;
    ASSERT_TRUE(wg::createInitiation(ih, initiator, responderAsSeen, eiPriv, stamp, 0x11223344, init));
    // The message carries no macs here, and it still opens: checking them is the cookieChecker's
    // task, not openInitiation's.
    auto opened = wg::openInitiation(responder, init);
    ASSERT_EQ(wg::finishInitiation(rh, initiatorAsSeen, *opened, init, now), wg::initiationVerdict::accepted);
    wg::responseMessage resp;
    ASSERT_TRUE(wg::createResponse(rh, initiatorAsSeen, erPriv, 0x55667788, resp));
    EXPECT_EQ(base::hexEncode(resp.encryptedNothing), "6bacf0c1b411d527f7f6bdd098b6845d");
    ASSERT_TRUE(wg::consumeResponse(ih, initiator, responderAsSeen, resp));
    auto ik = wg::beginSession(ih).value();
    EXPECT_EQ(base::hexEncode(ik.send), "a8b62d492f7f4aa2e1e27c4926b6f9b8d5613d8669e3920a1e5a2c3dc5b348ed");
    EXPECT_EQ(base::hexEncode(ik.receive), "a2503c0177aac0de339bddb475bfca7456a26c4dd57a105b392483d93c671bad");
}

TEST_F(vectorFixture, PresharedKeyMismatchFailsAtTheInitiator) {
    wg::handshake ih, rh;
    wg::initiationMessage init;
    ASSERT_TRUE(wg::createInitiation(ih, initiator, responderAsSeen, eiPriv, stamp, 1, init));
    auto opened = wg::openInitiation(responder, init);
    // Only the responder's copy changes. It still accepts the initiation and creates a response,
    // since neither step can reveal the difference; the initiator finds out when the response tag
    // fails.
    initiatorAsSeen.presharedKey[0] ^= 1;
    ASSERT_EQ(wg::finishInitiation(rh, initiatorAsSeen, *opened, init, now), wg::initiationVerdict::accepted);
    wg::responseMessage resp;
    ASSERT_TRUE(wg::createResponse(rh, initiatorAsSeen, erPriv, 2, resp));
    EXPECT_FALSE(wg::consumeResponse(ih, initiator, responderAsSeen, resp));
    EXPECT_EQ(ih.state, wg::handshakeState::initiationCreated) << "a failed response leaves the handshake pending";
}

TEST_F(vectorFixture, ReplayFloodAndTampering) {
    wg::handshake ih, rh;
    wg::initiationMessage init;
    ASSERT_TRUE(wg::createInitiation(ih, initiator, responderAsSeen, eiPriv, stamp, 1, init));
    // Every call shares rh, so the stamp and time of the last accepted initiation carry over from
    // one check to the next.
    auto consume = [&](const wg::initiationMessage& m, wg::timePoint at) {
        auto opened = wg::openInitiation(responder, m);
        if (!opened) return wg::initiationVerdict::invalid;
        return wg::finishInitiation(rh, initiatorAsSeen, *opened, m, at);
    };
    ASSERT_EQ(consume(init, now), wg::initiationVerdict::accepted);
    EXPECT_EQ(consume(init, now + 1s), wg::initiationVerdict::replay);
    // A refused replay does not move this time, so the flood limit below is still measured from
    // now.
    EXPECT_EQ(rh.lastInitiationConsumed, now);

    // A newer time stamp inside the flood limit is refused; exactly at the limit it passes.
    auto later = stamp;
    // Byte 7 is the lowest byte of the big-endian seconds: 0x8a becomes 0x8b, one second later.
    later[7] += 1;
    ASSERT_TRUE(wg::createInitiation(ih, initiator, responderAsSeen, eiPriv, later, 2, init));
    EXPECT_EQ(consume(init, now + wg::handshakeFloodLimit - 1ms), wg::initiationVerdict::flood);
    // The very message just refused now passes, so a flood verdict must not record its stamp; if
    // it did, this would be a replay.
    EXPECT_EQ(consume(init, now + wg::handshakeFloodLimit), wg::initiationVerdict::accepted);

    for (std::size_t field : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(field);
        // init has already been accepted, so an intact copy would be a replay. The verdict invalid
        // shows that the damage itself is what is caught.
        auto bad = init;
        if (field == 0) bad.ephemeral[3] ^= 1;
        // Offset 40 lies in the tag, which follows the 32 bytes of the sealed key.
        if (field == 1) bad.encryptedStatic[40] ^= 1;
        // Here the static key still opens correctly and the sealed timestamp is what fails.
        if (field == 2) bad.encryptedTimestamp[0] ^= 1;
        EXPECT_EQ(consume(bad, now + 10s), wg::initiationVerdict::invalid);
    }
}

}  // namespace
