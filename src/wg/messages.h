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

// The type of a datagram, if its first word is exactly one of the four types (reserved bytes zero)
// and its length is the one that type requires (at least 32 bytes for transport data).
[[nodiscard]] std::optional<messageType> classify(std::span<const std::uint8_t> datagram);

struct initiationMessage {
    static constexpr std::size_t senderAt = 4, ephemeralAt = 8, staticAt = 40, timestampAt = 88, mac1At = 116,
                                 mac2At = 132;
    std::uint32_t sender = 0;
    base::bytes32 ephemeral{};
    std::array<std::uint8_t, 48> encryptedStatic{};
    std::array<std::uint8_t, 28> encryptedTimestamp{};
    mac16 mac1{};
    mac16 mac2{};

    [[nodiscard]] static std::optional<initiationMessage> parse(std::span<const std::uint8_t> bytes);
    void emit(std::span<std::uint8_t, initiationSize> out) const;
};

struct responseMessage {
    static constexpr std::size_t senderAt = 4, receiverAt = 8, ephemeralAt = 12, emptyAt = 44, mac1At = 60,
                                 mac2At = 76;
    std::uint32_t sender = 0;
    std::uint32_t receiver = 0;
    base::bytes32 ephemeral{};
    mac16 encryptedNothing{};
    mac16 mac1{};
    mac16 mac2{};

    [[nodiscard]] static std::optional<responseMessage> parse(std::span<const std::uint8_t> bytes);
    void emit(std::span<std::uint8_t, responseSize> out) const;
};

struct cookieReplyMessage {
    static constexpr std::size_t receiverAt = 4, nonceAt = 8, cookieAt = 32;
    std::uint32_t receiver = 0;
    std::array<std::uint8_t, 24> nonce{};
    std::array<std::uint8_t, 32> encryptedCookie{};

    [[nodiscard]] static std::optional<cookieReplyMessage> parse(std::span<const std::uint8_t> bytes);
    void emit(std::span<std::uint8_t, cookieReplySize> out) const;
};

// Transport data is read in place: a view over the datagram once its header has been checked.
class transportView {
public:
    static constexpr std::size_t receiverAt = 4, counterAt = 8, payloadAt = 16;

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
