// Parsing and emitting of the four message layouts.
#include "wg/messages.h"

#include <algorithm>
#include <cstring>

namespace wg {
namespace {

// Translates between datagrams and message values at fixed byte offsets, with integers in
// little-endian order. Each parse function first asks classify() for the type and length, and that
// one check is what allows the field copies after it to go without bounds checks. Each emit
// function writes the type word and then the fields at the same offsets. Handshake and cookie
// messages are copied into values, while transport data stays in the caller's buffer and is only
// viewed.
void put(std::span<std::uint8_t> out, std::size_t at, std::span<const std::uint8_t> field) {
    std::memcpy(out.data() + at, field.data(), field.size());
}
// N comes from the field, so the field's declared size decides how many bytes are copied; the
// caller must have checked that they exist.
template <std::size_t N>
void get(std::span<const std::uint8_t> in, std::size_t at, std::array<std::uint8_t, N>& field) {
    std::memcpy(field.data(), in.data() + at, N);
}
// Storing the type as a 32-bit word also writes the three reserved zero bytes.
void putType(std::span<std::uint8_t> out, messageType t) { base::storeLe32(out.data(), static_cast<std::uint32_t>(t)); }

}  // namespace

std::optional<messageType> classify(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < typeFieldSize) return std::nullopt;
    auto word = base::loadLe32(datagram.data());
    // Must precede the cast, because messageType is one byte wide: the word 0x00000101 would
    // shrink to 1 and pass as an initiation.
    if (word > static_cast<std::uint32_t>(messageType::transport)) return std::nullopt;
    switch (static_cast<messageType>(word)) {
        case messageType::initiation:
            if (datagram.size() == initiationSize) return messageType::initiation;
            break;
        case messageType::response:
            if (datagram.size() == responseSize) return messageType::response;
            break;
        case messageType::cookieReply:
            if (datagram.size() == cookieReplySize) return messageType::cookieReply;
            break;
        case messageType::transport:
            // Transport data varies in length, so only a minimum applies: a 16-byte header and a
            // 16-byte tag around an empty packet.
            if (datagram.size() >= transportMinSize) return messageType::transport;
            break;
        // Reached by type 0, which the upper bound above lets through.
        default:
            break;
    }
    return std::nullopt;
}

std::optional<initiationMessage> initiationMessage::parse(std::span<const std::uint8_t> bytes) {
    if (classify(bytes) != messageType::initiation) return std::nullopt;
    initiationMessage m;
    m.sender = base::loadLe32(bytes.data() + senderAt);
    get(bytes, ephemeralAt, m.ephemeral);
    get(bytes, staticAt, m.encryptedStatic);
    get(bytes, timestampAt, m.encryptedTimestamp);
    get(bytes, mac1At, m.mac1);
    get(bytes, mac2At, m.mac2);
    return m;
}

// Copies the macs as they stand, so they must be filled in beforehand if the output is to carry
// them.
void initiationMessage::emit(std::span<std::uint8_t, initiationSize> out) const {
    putType(out, messageType::initiation);
    base::storeLe32(out.data() + senderAt, sender);
    put(out, ephemeralAt, ephemeral);
    put(out, staticAt, encryptedStatic);
    put(out, timestampAt, encryptedTimestamp);
    put(out, mac1At, mac1);
    put(out, mac2At, mac2);
}

std::optional<responseMessage> responseMessage::parse(std::span<const std::uint8_t> bytes) {
    if (classify(bytes) != messageType::response) return std::nullopt;
    responseMessage m;
    m.sender = base::loadLe32(bytes.data() + senderAt);
    m.receiver = base::loadLe32(bytes.data() + receiverAt);
    get(bytes, ephemeralAt, m.ephemeral);
    get(bytes, emptyAt, m.encryptedNothing);
    get(bytes, mac1At, m.mac1);
    get(bytes, mac2At, m.mac2);
    return m;
}

void responseMessage::emit(std::span<std::uint8_t, responseSize> out) const {
    putType(out, messageType::response);
    base::storeLe32(out.data() + senderAt, sender);
    base::storeLe32(out.data() + receiverAt, receiver);
    put(out, ephemeralAt, ephemeral);
    put(out, emptyAt, encryptedNothing);
    put(out, mac1At, mac1);
    put(out, mac2At, mac2);
}

std::optional<cookieReplyMessage> cookieReplyMessage::parse(std::span<const std::uint8_t> bytes) {
    if (classify(bytes) != messageType::cookieReply) return std::nullopt;
    cookieReplyMessage m;
    m.receiver = base::loadLe32(bytes.data() + receiverAt);
    get(bytes, nonceAt, m.nonce);
    get(bytes, cookieAt, m.encryptedCookie);
    return m;
}

void cookieReplyMessage::emit(std::span<std::uint8_t, cookieReplySize> out) const {
    putType(out, messageType::cookieReply);
    base::storeLe32(out.data() + receiverAt, receiver);
    put(out, nonceAt, nonce);
    put(out, cookieAt, encryptedCookie);
}

std::optional<transportView> transportView::parse(std::span<const std::uint8_t> bytes) {
    if (classify(bytes) != messageType::transport) return std::nullopt;
    // The view borrows the datagram, which must outlive it and stay unchanged while it is read.
    return transportView(bytes);
}

// out needs room for 16 bytes, which its type does not enforce, unlike the fixed-size spans of the
// other emit functions.
void transportView::emitHeader(std::span<std::uint8_t> out, std::uint32_t receiver, std::uint64_t counter) {
    putType(out, messageType::transport);
    base::storeLe32(out.data() + receiverAt, receiver);
    base::storeLe64(out.data() + counterAt, counter);
}

}  // namespace wg
