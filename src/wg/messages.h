// The four WireGuard message layouts: plain values with checked parsing and byte-exact emitting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"

namespace wg {

using mac16 = std::array<std::uint8_t, 16>;

enum class messageType : std::uint8_t { initiation = 1, response = 2, cookieReply = 3, transport = 4 };

constexpr std::size_t initiationSize = 148;
constexpr std::size_t responseSize = 92;
constexpr std::size_t cookieReplySize = 64;
constexpr std::size_t transportHeaderSize = 16;
constexpr std::size_t transportMinSize = transportHeaderSize + 16;
// The message type and three reserved zero bytes: the first little-endian word of every message.
constexpr std::size_t typeFieldSize = 4;

// The type of a datagram, if its first word is exactly one of the four types (reserved bytes zero)
// and its length is the one that type requires (at least 32 bytes for transport data).
[[nodiscard]] std::optional<messageType> classify(std::span<const std::uint8_t> datagram);

struct initiationMessage {
    std::uint32_t sender = 0;
    base::bytes32 ephemeral{};
    std::array<std::uint8_t, 48> encryptedStatic{};
    std::array<std::uint8_t, 28> encryptedTimestamp{};
    mac16 mac1{};
    mac16 mac2{};
    // Each field follows the one before it.
    static constexpr std::size_t senderAt = typeFieldSize, ephemeralAt = senderAt + sizeof sender,
                                 staticAt = ephemeralAt + sizeof ephemeral,
                                 timestampAt = staticAt + sizeof encryptedStatic,
                                 mac1At = timestampAt + sizeof encryptedTimestamp, mac2At = mac1At + sizeof mac1;

    [[nodiscard]] static std::optional<initiationMessage> parse(std::span<const std::uint8_t> bytes);
    void emit(std::span<std::uint8_t, initiationSize> out) const;
};
static_assert(initiationMessage::mac2At + 16 == initiationSize);

struct responseMessage {
    std::uint32_t sender = 0;
    std::uint32_t receiver = 0;
    base::bytes32 ephemeral{};
    mac16 encryptedNothing{};
    mac16 mac1{};
    mac16 mac2{};
    static constexpr std::size_t senderAt = typeFieldSize, receiverAt = senderAt + sizeof sender,
                                 ephemeralAt = receiverAt + sizeof receiver, emptyAt = ephemeralAt + sizeof ephemeral,
                                 mac1At = emptyAt + sizeof encryptedNothing, mac2At = mac1At + sizeof mac1;

    [[nodiscard]] static std::optional<responseMessage> parse(std::span<const std::uint8_t> bytes);
    void emit(std::span<std::uint8_t, responseSize> out) const;
};
static_assert(responseMessage::mac2At + 16 == responseSize);

struct cookieReplyMessage {
    std::uint32_t receiver = 0;
    std::array<std::uint8_t, 24> nonce{};
    std::array<std::uint8_t, 32> encryptedCookie{};
    static constexpr std::size_t receiverAt = typeFieldSize, nonceAt = receiverAt + sizeof receiver,
                                 cookieAt = nonceAt + sizeof nonce;

    [[nodiscard]] static std::optional<cookieReplyMessage> parse(std::span<const std::uint8_t> bytes);
    void emit(std::span<std::uint8_t, cookieReplySize> out) const;
};
static_assert(cookieReplyMessage::cookieAt + 32 == cookieReplySize);

// Transport data is read in place: a view over the datagram once its header has been checked.
class transportView {
public:
    static constexpr std::size_t receiverAt = typeFieldSize, counterAt = receiverAt + sizeof(std::uint32_t),
                                 payloadAt = counterAt + sizeof(std::uint64_t);

    [[nodiscard]] static std::optional<transportView> parse(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::uint32_t receiver() const { return base::loadLe32(bytes_.data() + receiverAt); }
    [[nodiscard]] std::uint64_t counter() const { return base::loadLe64(bytes_.data() + counterAt); }
    // The sealed packet: ciphertext and 16-byte tag.
    [[nodiscard]] std::span<const std::uint8_t> sealed() const { return bytes_.subspan(payloadAt); }

    // Writes the 16-byte header at the start of out.
    static void emitHeader(std::span<std::uint8_t> out, std::uint32_t receiver, std::uint64_t counter);

private:
    explicit transportView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::span<const std::uint8_t> bytes_;
};

}  // namespace wg
