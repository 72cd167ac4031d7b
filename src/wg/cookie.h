// mac1/mac2 on handshake messages and the cookie exchange that defends a loaded responder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "wg/constants.h"
#include "wg/messages.h"

namespace wg {

// HASH("mac1----" || key) and HASH("cookie--" || key).
[[nodiscard]] base::bytes32 mac1KeyOf(const base::bytes32& staticPublic);
[[nodiscard]] base::bytes32 cookieKeyOf(const base::bytes32& staticPublic);

// The receiving side: checks mac1 and mac2 of incoming handshake messages and answers with
// cookie replies when under load. Keyed by this device's public key.
class cookieChecker {
public:
    cookieChecker() = default;
    ~cookieChecker();
    cookieChecker(const cookieChecker&) = delete;
    cookieChecker& operator=(const cookieChecker&) = delete;

    void setKey(const base::bytes32& ownPublic);

    // mac1 of a whole handshake message (148 or 92 bytes), constant-time.
    [[nodiscard]] bool checkMac1(std::span<const std::uint8_t> message) const;
    // mac2 against the cookie for this source (its address bytes); the secret rotates every 2 minutes.
    [[nodiscard]] bool checkMac2(std::span<const std::uint8_t> message, std::span<const std::uint8_t> source,
                                 timePoint now);
    // The 64-byte reply to a message with valid mac1, bound to that message's mac1.
    [[nodiscard]] std::optional<cookieReplyMessage> makeReply(std::span<const std::uint8_t> message,
                                                             std::uint32_t receiver,
                                                             std::span<const std::uint8_t> source, timePoint now);
    // Fixed secret and nonce, for byte-exact tests.
    [[nodiscard]] std::optional<cookieReplyMessage> makeReplyWith(std::span<const std::uint8_t> message,
                                                                 std::uint32_t receiver,
                                                                 std::span<const std::uint8_t> source,
                                                                 const base::bytes32& secret,
                                                                 std::span<const std::uint8_t, 24> nonce) const;

private:
    mac16 cookieFor(std::span<const std::uint8_t> source, timePoint now);

    base::bytes32 mac1Key_{};
    base::bytes32 cookieKey_{};
    base::bytes32 secret_{};
    std::optional<timePoint> secretBorn_;
    bool keyed_ = false;
};

// The sending side, one per peer: adds mac1/mac2 to our handshake messages and takes cookie
// replies from the peer.
class cookieGenerator {
public:
    void setKey(const base::bytes32& peerPublic);

    // Fills the last 32 bytes of a handshake message and remembers its mac1.
    void addMacs(std::span<std::uint8_t> message, timePoint now);
    // Decrypts a cookie reply bound to our last mac1; false if none was sent or the tag fails.
    [[nodiscard]] bool consumeReply(const cookieReplyMessage& reply, timePoint now);
    void clear();

private:
    base::bytes32 mac1Key_{};
    base::bytes32 cookieKey_{};
    std::optional<mac16> lastMac1_;
    mac16 cookie_{};
    std::optional<timePoint> cookieTime_;
};

}  // namespace wg
