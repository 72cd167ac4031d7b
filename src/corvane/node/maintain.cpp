// The maintenance loop: once a second it refreshes the public endpoint, keeps direct paths alive,
// drops silent ones and repeats call-me-maybes to peers without a direct path.
#include "corvane/node/node.h"
#include "netstack/stack.h"

namespace corvane {

void node::pathLost(const key& peer) {
    if (verbose_) logLine("direct path to " + peer.shortString() + " lost, back to relay");
    // Data sent into the dark path waits on timeouts that doubled meanwhile: the relay can take it now.
    stack_->pathChanged();
    if (onPath) onPath("relay");
}

asio::awaitable<void> node::maintain() {
    base::ticker ticker(clock_, tickPeriod);
    timeStamp lastStun;
    for (;;) {
        // close() cancels the wait, which then reads as no tick.
        if (!co_await ticker.next() || closed_) co_return;
        auto now = clock_.now();
        if (moreThan(lastStun, now, stunRefresh)) {
            co_await sendStun();
            lastStun = now;
        }
        if (peerExpiry_) {
            std::vector<key> silent;
            for (const auto& [k, p] : table_.peers)
                if (moreThan(p.lastHeard, now, peerExpiry_->first)) silent.push_back(k);
            for (const auto& k : silent) {
                if (verbose_) logLine("peer " + k.shortString() + " silent, removed");
                (void)removePeer(k);
            }
        }
        auto plan = table_.tick(now, [this](const key& peer) { pathLost(peer); });
        for (const auto& [peer, addr] : plan.pings) {
            if (closed_) co_return;
            co_await sendPing(peer, addr);
        }
        for (const auto& peer : plan.callMes) {
            if (closed_) co_return;
            co_await sendCallMe(peer);
        }
    }
}

}  // namespace corvane
