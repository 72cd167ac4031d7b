// Disco probes from arbitrary bytes through the node's handler. The first input byte steers the
// rest towards the paths an attacker cannot reach without the pair key: it may sign the message
// under the peer's key, answer a ping the node really sent, and move the clock.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "corvane/node/disco.h"
#include "node_under_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& w = nodefuzz::theWorld();
    if (size < 1) return 0;
    std::uint8_t steer = data[0];
    std::vector<std::uint8_t> p(data + 1, data + size);
    corvane::udpEndpoint from(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(9 + (steer >> 6)));

    if ((steer & 1) != 0) {  // a ping of ours that a pong may answer
        corvane::udpEndpoint discard(asio::ip::make_address("127.0.0.1"), 9);
        asio::co_spawn(w.io, w.n->sendPing(w.peer, discard), asio::detached);
        w.settle();
    }
    if ((steer & 2) != 0 && p.size() == corvane::discoSize) {  // signed by the peer
        std::memcpy(p.data() + corvane::discoSenderOffset, w.peer.bytes.data(), 32);
        if ((steer & 4) != 0 && !w.n->table().pending.empty())
            std::memcpy(p.data() + corvane::discoTxidOffset, w.n->table().pending.begin()->first.data(), 12);
        corvane::txid id;
        std::memcpy(id.data(), p.data() + corvane::discoTxidOffset, id.size());
        std::string_view magic(reinterpret_cast<const char*>(p.data()), 6);
        auto mac = corvane::discoMAC(w.psk, magic, w.peer, id);
        std::memcpy(p.data() + corvane::discoMacOffset, mac.data(), mac.size());
    }
    std::string_view magic = (steer & 8) != 0 ? corvane::pongMagic : corvane::pingMagic;
    w.n->handleDisco(magic, p, from);
    if ((steer & 16) != 0) w.clock.advance(std::chrono::seconds(steer >> 5));
    w.settle();
    // Answers whatever ping is still outstanding, so the next input finds the table as this one did.
    while (!w.n->table().pending.empty()) {
        auto id = w.n->table().pending.begin()->first;
        auto pong = corvane::makeDisco(corvane::discoKind::pong, w.psk, w.peer, id).emit();
        w.n->handleDisco(corvane::pongMagic, pong, from);
        w.settle();
    }
    return 0;
}
