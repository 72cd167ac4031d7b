// Disco message layout and MAC.
#include "corvane/node/disco.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "base/duration_text.h"
#include "corvane/node/limits.h"
#include "corvane/node/node.h"
#include "corvane/net/endpoint.h"
#include "netstack/stack.h"

namespace corvane {

// Lays out, parses and authenticates the fixed-size probes, and runs the node's side of the
// exchange. sendPing registers a random id with the path table and gets the pair's key for the
// MAC. handleDisco parses what arrives and leaves the verdict to the table's acceptProbe, since
// parsing does not check the MAC. An accepted ping spawns a pongTask, which echoes the id and may
// ping back, while a pong that sets a path wakes the stack. A per-peer counter, raised in
// handleDisco and lowered in pongTask, bounds the running tasks.
std::optional<discoMessage> discoMessage::parse(std::span<const std::uint8_t> datagram) {
    // The fixed-offset reads below rely on this exact size; a shorter datagram would be read past
    // its end.
    if (datagram.size() != discoSize) return std::nullopt;
    auto magic = std::string_view(reinterpret_cast<const char*>(datagram.data()), pingMagic.size());
    discoMessage m;
    if (magic == pingMagic)
        m.kind = discoKind::ping;
    else if (magic == pongMagic)
        m.kind = discoKind::pong;
    else
        return std::nullopt;
    std::memcpy(m.sender.bytes.data(), datagram.data() + discoSenderOffset, m.sender.bytes.size());
    std::memcpy(m.id.data(), datagram.data() + discoTxidOffset, m.id.size());
    std::memcpy(m.mac.data(), datagram.data() + discoMacOffset, m.mac.size());
    return m;
}

std::array<std::uint8_t, discoSize> discoMessage::emit() const {
    // Left uninitialised because the four copies cover it without gaps: 6 + 32 + 12 + 16 = 66
    // bytes.
    std::array<std::uint8_t, discoSize> out;
    std::memcpy(out.data() + discoMagicOffset, magic().data(), magic().size());
    std::memcpy(out.data() + discoSenderOffset, sender.bytes.data(), sender.bytes.size());
    std::memcpy(out.data() + discoTxidOffset, id.data(), id.size());
    std::memcpy(out.data() + discoMacOffset, mac.data(), mac.size());
    return out;
}

discoMac discoMAC(const key& psk, std::string_view magic, const key& sender, const txid& id) {
    std::array<std::uint8_t, discoMacOffset> signedPart{};
    // The magic is part of the MAC input, so a ping's MAC does not fit a pong with the same sender
    // and id. The cut keeps a longer magic out of the sender's field, and a shorter one is padded
    // with zeros.
    std::memcpy(signedPart.data(), magic.data(), std::min(magic.size(), discoSenderOffset));
    std::memcpy(signedPart.data() + discoSenderOffset, sender.bytes.data(), sender.bytes.size());
    std::memcpy(signedPart.data() + discoTxidOffset, id.data(), id.size());
    auto full = base::hmacSha256(psk.bytes, signedPart);
    discoMac mac;
    std::copy_n(full.begin(), mac.size(), mac.begin());
    return mac;
}

discoMessage makeDisco(discoKind kind, const key& psk, const key& sender, const txid& id) {
    discoMessage m{kind, sender, id, {}};
    m.mac = discoMAC(psk, m.magic(), sender, id);
    return m;
}

}  // namespace corvane

// ---- the node's probes ----

namespace corvane {

asio::awaitable<void> node::sendDisco(discoKind kind, const key& psk, const udpEndpoint& addr, const txid& id) {
    auto bytes = makeDisco(kind, psk, pub_, id).emit();
    (void)co_await udpSend(bytes, addr);  // a lost probe is made up for by the next one
}

asio::awaitable<void> node::sendPing(key peer, udpEndpoint addr) {
    txid id;
    base::randomBytes(id);
    // Recorded before the datagram leaves, so that even a very quick pong finds its id. No key
    // back means no ping is sent.
    auto psk = table_.recordPing(peer, id, clock_.now());
    if (!psk) co_return;
    co_await sendDisco(discoKind::ping, *psk, addr, id);
}

void node::handleDisco(std::string_view magic, std::span<const std::uint8_t> p, const udpEndpoint& from) {
    auto m = discoMessage::parse(p);
    if (!m || m->magic() != magic) return;
    auto outcome = table_.acceptProbe(*m, from, clock_.now());
    // A dropped probe must not count as a sign of life from the sender it names.
    if (outcome.result != probeOutcome::what::dropped) table_.heard(m->sender, clock_.now());
    switch (outcome.result) {
        case probeOutcome::what::ping: {
            // at() throws for an unknown key, so this relies on a ping outcome naming a peer that
            // is in the table.
            auto& peer = table_.peers.at(m->sender);
            if (peer.pongTasks >= maxPongTasksPerPeer) return;  // a flood of pings gets no more than this
            // Counted before the spawn, so pings handled before the task first runs already see
            // it.
            ++peer.pongTasks;
            spawn(pongTask(outcome.psk, from, m->id, m->sender, outcome.hadDirect));
            return;
        }
        case probeOutcome::what::pathSet:
            stack_->pathChanged();  // data that waits on backed-off timeouts can take the new path now
            if (onPath) onPath("direct");
            if (verbose_)
                logLine("direct path to " + m->sender.shortString() + " via " + endpointText(from) + " (rtt " +
                        base::durationText(outcome.rtt) + ")");
            return;
        case probeOutcome::what::pong:
        case probeOutcome::what::dropped:
            return;
    }
}

asio::awaitable<void> node::pongTask(key psk, udpEndpoint to, txid id, key sender, bool hadDirect) {
    co_await sendDisco(discoKind::pong, psk, to, id);
    base::wipe(psk.bytes);
    // Pinging back is what lets this side's own pong set its direct path.
    if (!hadDirect && !closed_) co_await sendPing(sender, to);
    // Looked up again because the peer may have left the table during the sends, which would leave
    // an earlier reference dangling.
    if (auto peer = table_.peers.find(sender); peer != table_.peers.end()) --peer->second.pongTasks;
}

}  // namespace corvane
