// Handshake message construction and consumption over the Noise steps.
#include "wg/handshake.h"

#include <openssl/crypto.h>

#include <cstring>

#include "base/crypto.h"
#include "base/x25519.h"

namespace wg {
namespace {

// Runs both sides of the handshake and keeps its progress in one handshake object. The initiator
// calls createInitiation and then consumeResponse; the responder calls openInitiation, finds the
// peer by the decrypted static key, then calls finishInitiation and createResponse. Either path
// ends in beginSession, which turns the symmetric state into transport keys. The state field
// enforces this order. Each step works on a separate copy of the symmetric state and stores it in
// the handshake only on success, so a rejected message leaves the handshake as it was.
std::span<const std::uint8_t> identifierBytes() {
    return {reinterpret_cast<const std::uint8_t*>(noise::identifier.data()), noise::identifier.size()};
}

void cleanse(base::bytes32& k) { OPENSSL_cleanse(k.data(), k.size()); }

}  // namespace

tai64nStamp tai64n(std::chrono::system_clock::time_point t) {
    auto sinceEpoch = t.time_since_epoch();
    // Rounding down rather than toward zero keeps nanos non-negative before the epoch: -0.25 s
    // becomes -1 s plus 750000000 ns.
    auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs).count();
    tai64nStamp out;
    std::uint64_t label = 0x400000000000000aULL + static_cast<std::uint64_t>(secs.count());
    for (int i = 7; i >= 0; --i, label >>= 8) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(label);
    // For 1.5 s after the epoch the label ends in 0x0b, and 500000000 ns (0x1DCD6500) is stored as
    // 0x1D000000. Times within one such step give equal stamps, which finishInitiation treats as
    // replays.
    base::storeBe32(out.data() + 8, static_cast<std::uint32_t>(nanos) & ~0xFFFFFFu);
    return out;
}

// Leaves greatestTimestamp and lastInitiationConsumed alone, since finishInitiation needs them to
// judge initiations that arrive after this handshake has ended.
void handshake::clear() {
    state = handshakeState::zeroed;
    sym.wipe();
    cleanse(ephemeralPrivate);
    cleanse(remoteEphemeral);
    localIndex = 0;
    remoteIndex = 0;
}

bool createInitiation(handshake& hs, const localIdentity& local, const peerSecrets& peer,
                      const base::bytes32& ephemeralPrivate, const tai64nStamp& timestamp, std::uint32_t localIndex,
                      initiationMessage& out) {
    if (!local.valid || !peer.staticSharedValid) return false;
    auto ephemeralPublic = base::x25519Public(ephemeralPrivate);
    if (!ephemeralPublic) return false;
    noise::symmetricState s = noise::initialState(identifierBytes(), peer.publicKey);
    noise::initiatorKeys keys{local.publicKey, peer.staticShared, ephemeralPrivate, *ephemeralPublic};
    std::array<std::uint8_t, noise::initiationBodySize(12)> body;
    bool ok = noise::writeInitiation(s, keys, peer.publicKey, timestamp, body);
    // The key copies are wiped before the result is looked at, so both outcomes are covered.
    cleanse(keys.ephemeralPrivate);
    cleanse(keys.staticShared);
    if (!ok) {
        s.wipe();
        return false;
    }
    out = initiationMessage{};
    out.sender = localIndex;
    // The body is the message without its header and macs: 32 bytes of ephemeral key, 48 of sealed
    // static key and 28 of sealed time stamp, 108 in all.
    std::memcpy(out.ephemeral.data(), body.data(), 32);
    std::memcpy(out.encryptedStatic.data(), body.data() + 32, 48);
    std::memcpy(out.encryptedTimestamp.data(), body.data() + 80, 28);
    // Clearing comes before the new values are stored because it also zeroes the indices and the
    // symmetric state.
    hs.clear();
    hs.sym = s;
    s.wipe();
    hs.ephemeralPrivate = ephemeralPrivate;
    hs.localIndex = localIndex;
    hs.state = handshakeState::initiationCreated;
    return true;
}

namespace {
std::array<std::uint8_t, noise::initiationBodySize(12)> initiationBody(const initiationMessage& msg) {
    std::array<std::uint8_t, noise::initiationBodySize(12)> body;
    std::memcpy(body.data(), msg.ephemeral.data(), 32);
    std::memcpy(body.data() + 32, msg.encryptedStatic.data(), 48);
    std::memcpy(body.data() + 80, msg.encryptedTimestamp.data(), 28);
    return body;
}
}  // namespace

std::optional<openedInitiation> openInitiation(const localIdentity& local, const initiationMessage& msg) {
    if (!local.valid) return std::nullopt;
    // Built in place so that a failed read destroys it, and its destructor wipes the partly mixed
    // state.
    std::optional<openedInitiation> opened(std::in_place);
    opened->sym = noise::initialState(identifierBytes(), local.publicKey);
    auto body = initiationBody(msg);
    if (!noise::readInitiationStatic(opened->sym, local.privateKey, body, opened->initiatorStatic))
        return std::nullopt;
    opened->ephemeral = msg.ephemeral;
    opened->sender = msg.sender;
    return opened;
}

// Advances opened.sym even when it fails, so an opened initiation can be finished only once. hs
// changes only when the verdict is accepted.
initiationVerdict finishInitiation(handshake& hs, const peerSecrets& peer, openedInitiation& opened,
                                   const initiationMessage& msg, timePoint now) {
    if (!peer.staticSharedValid) return initiationVerdict::invalid;
    tai64nStamp timestamp;
    auto body = initiationBody(msg);
    if (!noise::readInitiationPayload(opened.sym, peer.staticShared, body, timestamp))
        return initiationVerdict::invalid;
    // Big-endian bytes compare like the numbers they hold.
    if (std::memcmp(timestamp.data(), hs.greatestTimestamp.data(), timestamp.size()) <= 0)
        return initiationVerdict::replay;
    // Tested after decryption, so only initiations that authenticate count toward the limit. A
    // flood verdict does not record the time stamp, so the same message can still be accepted
    // later.
    if (hs.lastInitiationConsumed && now - *hs.lastInitiationConsumed < handshakeFloodLimit)
        return initiationVerdict::flood;
    hs.clear();
    hs.sym = opened.sym;
    hs.remoteEphemeral = opened.ephemeral;
    hs.remoteIndex = opened.sender;
    hs.greatestTimestamp = timestamp;
    hs.lastInitiationConsumed = now;
    hs.state = handshakeState::initiationConsumed;
    return initiationVerdict::accepted;
}

bool createResponse(handshake& hs, const peerSecrets& peer, const base::bytes32& ephemeralPrivate,
                    std::uint32_t localIndex, responseMessage& out) {
    if (hs.state != handshakeState::initiationConsumed) return false;
    auto ephemeralPublic = base::x25519Public(ephemeralPrivate);
    if (!ephemeralPublic) return false;
    // Mixing into a copy leaves hs in initiationConsumed after a failure, so the call can be
    // repeated with another ephemeral key.
    noise::symmetricState s = hs.sym;
    std::array<std::uint8_t, noise::responseBodySize(0)> body;
    if (!noise::writeResponse(s, ephemeralPrivate, *ephemeralPublic, hs.remoteEphemeral, peer.publicKey,
                              peer.presharedKey, {}, body)) {
        s.wipe();
        return false;
    }
    out = responseMessage{};
    out.sender = localIndex;
    out.receiver = hs.remoteIndex;
    std::memcpy(out.ephemeral.data(), body.data(), 32);
    std::memcpy(out.encryptedNothing.data(), body.data() + 32, 16);
    hs.sym = s;
    s.wipe();
    hs.localIndex = localIndex;
    hs.state = handshakeState::responseCreated;
    return true;
}

bool consumeResponse(handshake& hs, const localIdentity& local, const peerSecrets& peer,
                     const responseMessage& msg) {
    // Accepts one response per initiation: success moves the state on, so a duplicate stops here.
    // A response that fails to decrypt leaves the state unchanged, and a genuine one can still
    // complete the handshake.
    if (hs.state != handshakeState::initiationCreated || !local.valid) return false;
    noise::symmetricState s = hs.sym;
    std::array<std::uint8_t, noise::responseBodySize(0)> body;
    std::memcpy(body.data(), msg.ephemeral.data(), 32);
    std::memcpy(body.data() + 32, msg.encryptedNothing.data(), 16);
    if (!noise::readResponse(s, hs.ephemeralPrivate, local.privateKey, peer.presharedKey, body, {})) {
        s.wipe();
        return false;
    }
    hs.sym = s;
    s.wipe();
    hs.remoteIndex = msg.sender;
    hs.state = handshakeState::responseConsumed;
    return true;
}

sessionKeys::~sessionKeys() {
    cleanse(send);
    cleanse(receive);
}

std::optional<sessionKeys> beginSession(handshake& hs) {
    if (hs.state != handshakeState::responseCreated && hs.state != handshakeState::responseConsumed)
        return std::nullopt;
    std::optional<sessionKeys> keys(std::in_place);
    // Only the initiator consumes a response, so the state tells which side this is.
    keys->initiator = hs.state == handshakeState::responseConsumed;
    base::bytes32 first, second;
    noise::split(hs.sym, first, second);
    // split() gives the initiator's sending key first. The responder swaps the two, so one side's
    // send key equals the other's receive key.
    keys->send = keys->initiator ? first : second;
    keys->receive = keys->initiator ? second : first;
    cleanse(first);
    cleanse(second);
    keys->localIndex = hs.localIndex;
    keys->remoteIndex = hs.remoteIndex;
    // Must follow the copying of the indices, which it zeroes. It also makes a second call return
    // nothing, so one handshake yields one set of keys.
    hs.clear();
    return keys;
}

}  // namespace wg
