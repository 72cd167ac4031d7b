// mac1/mac2 computation and cookie replies.
#include "wg/cookie.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/aead.h"
#include "base/blake2s.h"
#include "base/crypto.h"

namespace wg {
namespace {

// Computes and checks the two macs that end a handshake message, and seals and opens the cookie
// replies that let a sender fill in the second. The checker derives each cookie from a rotating
// random secret and the sender's source bytes, so it stores nothing per sender. The generator
// remembers the mac1 it last wrote, because a reply opens only against that mac, and then keys
// mac2 with the cookie it received. Both sides derive their keys from the checking side's public
// key.
constexpr std::string_view labelMac1 = "mac1----";
constexpr std::string_view labelCookie = "cookie--";

base::bytes32 labelled(std::string_view label, const base::bytes32& key) {
    return base::blake2sHash({reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, key);
}

// The two macs end every handshake message: mac1 covers everything before it; mac2 everything before mac2.
constexpr std::size_t macSize = sizeof(mac16);
constexpr std::size_t macsSize = 2 * macSize;
// The subtraction is unsigned and would wrap on a message shorter than the macs, so length has to
// be established before slicing. With 16-byte macs, a 148-byte message has mac1 over its first 116
// bytes and mac2 over its first 132.
std::span<const std::uint8_t> mac1Covered(std::span<const std::uint8_t> m) { return m.first(m.size() - macsSize); }
std::span<const std::uint8_t> mac2Covered(std::span<const std::uint8_t> m) { return m.first(m.size() - macSize); }
std::span<const std::uint8_t> mac1Of(std::span<const std::uint8_t> m) { return m.subspan(m.size() - macsSize, macSize); }
std::span<const std::uint8_t> mac2Of(std::span<const std::uint8_t> m) { return m.subspan(m.size() - macSize, macSize); }

}  // namespace

base::bytes32 mac1KeyOf(const base::bytes32& staticPublic) { return labelled(labelMac1, staticPublic); }
base::bytes32 cookieKeyOf(const base::bytes32& staticPublic) { return labelled(labelCookie, staticPublic); }

cookieChecker::~cookieChecker() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

void cookieChecker::setKey(const base::bytes32& ownPublic) {
    mac1Key_ = mac1KeyOf(ownPublic);
    cookieKey_ = cookieKeyOf(ownPublic);
    keyed_ = true;
}

bool cookieChecker::checkMac1(std::span<const std::uint8_t> message) const {
    if (!keyed_ || message.size() < macsSize) return false;
    auto mac = base::blake2sMac16(mac1Key_, mac1Covered(message));
    return base::constantTimeEqual(mac, mac1Of(message));
}

mac16 cookieChecker::cookieFor(std::span<const std::uint8_t> source, timePoint now) {
    // Only one secret is kept, so a cookie issued 119 seconds into its life stops verifying a
    // second later, when the next call draws a new secret.
    if (!secretBorn_ || now - *secretBorn_ >= cookieRefreshTime) {
        base::randomBytes(secret_);
        secretBorn_ = now;
    }
    return base::blake2sMac16(secret_, source);
}

bool cookieChecker::checkMac2(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                              timePoint now) {
    if (!keyed_ || message.size() < macsSize) return false;
    // The cookie is recomputed rather than looked up, so a mac2 made with a cookie issued for
    // other source bytes does not match.
    auto cookie = cookieFor(source, now);
    auto mac = base::blake2sMac16(cookie, mac2Covered(message));
    return base::constantTimeEqual(mac, mac2Of(message));
}

std::optional<cookieReplyMessage> cookieChecker::makeReply(std::span<const std::uint8_t> message,
                                                          std::uint32_t receiver,
                                                          std::span<const std::uint8_t> source, timePoint now) {
    // The returned cookie is not needed, but without this call the first reply would use a secret
    // that was never drawn.
    cookieFor(source, now);  // refreshes the secret if due
    std::array<std::uint8_t, 24> nonce;
    base::randomBytes(nonce);
    return makeReplyWith(message, receiver, source, secret_, nonce);
}

std::optional<cookieReplyMessage> cookieChecker::makeReplyWith(std::span<const std::uint8_t> message,
                                                              std::uint32_t receiver,
                                                              std::span<const std::uint8_t> source,
                                                              const base::bytes32& secret,
                                                              std::span<const std::uint8_t, 24> nonce) const {
    if (!keyed_ || message.size() < macsSize) return std::nullopt;
    auto cookie = base::blake2sMac16(secret, source);
    cookieReplyMessage reply;
    reply.receiver = receiver;
    std::memcpy(reply.nonce.data(), nonce.data(), nonce.size());
    // The message's mac1 is the additional data, which ties the reply to that one message.
    bool ok = base::xaeadSeal(cookieKey_, nonce, cookie, mac1Of(message), reply.encryptedCookie);
    // Wiped before the result is tested, so the failure path leaves no copy either.
    OPENSSL_cleanse(cookie.data(), cookie.size());
    if (!ok) return std::nullopt;
    return reply;
}

void cookieGenerator::setKey(const base::bytes32& peerPublic) {
    mac1Key_ = mac1KeyOf(peerPublic);
    cookieKey_ = cookieKeyOf(peerPublic);
    clear();
}

void cookieGenerator::addMacs(std::span<std::uint8_t> message, timePoint now) {
    auto mac1 = base::blake2sMac16(mac1Key_, mac1Covered(message));
    // mac1 has to be in place before mac2 is computed, because mac2 covers it.
    std::memcpy(message.data() + message.size() - macsSize, mac1.data(), macSize);
    lastMac1_ = mac1;
    mac16 mac2{};
    // Without a cookie younger than 120 seconds, mac2 goes out as zeros.
    if (cookieTime_ && now - *cookieTime_ < cookieRefreshTime) mac2 = base::blake2sMac16(cookie_, mac2Covered(message));
    std::memcpy(message.data() + message.size() - macSize, mac2.data(), macSize);
}

bool cookieGenerator::consumeReply(const cookieReplyMessage& reply, timePoint now) {
    if (!lastMac1_) return false;
    mac16 cookie;
    // Opening into a local leaves the current cookie and the remembered mac1 untouched when a
    // reply fails to authenticate.
    if (!base::xaeadOpen(cookieKey_, reply.nonce, reply.encryptedCookie, *lastMac1_, cookie)) return false;
    cookie_ = cookie;
    cookieTime_ = now;
    // One cookie per message sent: a second reply to the same message is not accepted.
    lastMac1_.reset();
    return true;
}

void cookieGenerator::clear() {
    lastMac1_.reset();
    OPENSSL_cleanse(cookie_.data(), cookie_.size());
    // addMacs looks only at this time to decide whether a cookie exists, so resetting it is what
    // stops the wiped bytes from being used as a key.
    cookieTime_.reset();
}

}  // namespace wg
