// Call-me-maybe: building and sending this node's candidates, taking a peer's, and punching
// towards each of them.
#include "corvane/node/call_me.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "corvane/relay/frame.h"
#include "corvane/node/limits.h"
#include "corvane/net/endpoint.h"
#include "corvane/node/node.h"

namespace corvane {

// Turns endpoint lists into comma-joined text and back, gathers this node's own candidates, and
// times the pings towards a peer's. Going out, sendCallMe asks the path table whether a message is
// due, collects candidates and sends them as a relay frame. Coming in, handleCallMe asks the table
// whether to react, starts a punch round on the filtered endpoints and may answer in kind.
// punchRounds_ maps a peer to its running round's timer, and that timer's identity tells a
// coroutine whether it is still current. closed_ and the map are tested again after waits, since
// either can change meanwhile.
std::string callMePayload(std::span<const udpEndpoint> candidates) {
    std::string text;
    for (const auto& ep : candidates) {
        if (!text.empty()) text += ',';
        text += endpointText(ep);
    }
    return text;
}

namespace {

// Hands each piece of the payload that is an endpoint to `take`, in order, until `take` says stop.
template <class Take>
void walkCallMe(std::span<const std::uint8_t> payload, Take take) {
    std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    for (;;) {
        auto comma = text.find(',');
        if (auto ep = parseEndpoint(text.substr(0, comma)); ep && !take(*ep)) return;
        if (comma == std::string_view::npos) return;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

std::vector<udpEndpoint> parseCallMe(std::span<const std::uint8_t> payload) {
    std::vector<udpEndpoint> out;
    walkCallMe(payload, [&](const udpEndpoint& ep) {
        out.push_back(ep);
        return true;
    });
    return out;
}

bool punchable(const udpEndpoint& ep) {
    if (ep.port() == 0) return false;
    const auto& a = ep.address();
    if (a.is_unspecified() || a.is_multicast()) return false;
    return !(a.is_v4() && a.to_v4() == asio::ip::address_v4::broadcast());
}

std::vector<udpEndpoint> punchTargets(std::span<const std::uint8_t> payload) {
    std::vector<udpEndpoint> out;
    walkCallMe(payload, [&](const udpEndpoint& ep) {
        if (punchable(ep) && std::ranges::find(out, ep) == out.end()) out.push_back(ep);
        // Repeats and unpunchable endpoints do not use up the limit. The sixteenth kept entry
        // makes this false, which ends the walk before the rest is parsed.
        return out.size() < maxCallMeCandidates;
    });
    return out;
}

bool usableInterfaceAddress(const asio::ip::address& a) {
    if (a.is_loopback()) return false;
    if (a.is_v4()) return (a.to_v4().to_uint() & 0xffff0000u) != 0xa9fe0000u;  // 169.254.0.0/16
    return !a.to_v6().is_link_local();
}

std::vector<udpEndpoint> localAddrs(std::uint16_t port) {
    std::vector<udpEndpoint> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before its
        // family is read.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
        asio::ip::address a;
        if (i->ifa_addr->sa_family == AF_INET) {
            asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, b.size());
            a = asio::ip::address_v4(b);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, b.size());
            a = unmap(asio::ip::address(asio::ip::address_v6(b)));
        } else {
            continue;
        }
        if (usableInterfaceAddress(a)) out.emplace_back(a, port);
    }
    ::freeifaddrs(list);
    return out;
}

asio::awaitable<std::vector<udpEndpoint>> node::candidates(const std::optional<udpEndpoint>& stun) {
    std::vector<udpEndpoint> out;
    // Order matters: punchTargets on the receiving side stops at its limit, so what comes first is
    // least likely to be cut off.
    if (stun) out.push_back(*stun);
    if (!endpoint.empty()) {
        // Looked up afresh each time: the advertised name may follow a changing address.
        if (auto parts = splitHostPort(endpoint)) {
            asio::ip::udp::resolver resolver(executor_);
            auto [ec, results] = co_await resolver.async_resolve(
                parts->first, parts->second, asio::experimental::as_tuple(asio::use_awaitable));
            // A failed lookup only leaves the advertised endpoint out; of several results just the
            // first is offered.
            if (!ec && !results.empty()) {
                auto ep = results.begin()->endpoint();
                out.emplace_back(unmap(ep.address()), ep.port());
            }
        }
    }
    auto local = options_.localAddrs(udpPort());
    out.insert(out.end(), local.begin(), local.end());
    co_return out;
}

asio::awaitable<void> node::sendCallMe(key peer) {
    // Two levels of optional: an empty outer one means send nothing now, while an empty inner one
    // still sends, only without a public endpoint.
    auto stun = table_.noteCallMe(peer, clock_.now());
    if (!stun) co_return;
    auto list = co_await candidates(*stun);
    if (list.empty() || closed_) co_return;
    auto text = callMePayload(list);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    (void)co_await send(frameCallMe, peer, bytes);  // a lost one is repeated by the maintenance loop
}

asio::awaitable<void> node::sendCallMeWithNewEndpoint(key peer) {
    auto wait = table_.callMeWait(peer, clock_.now());
    if (!wait) co_return;
    if (*wait > base::duration::zero()) {
        if (!co_await clock_.sleepFor(*wait)) co_return;  // cancelled by close()
    }
    // The state may have changed during the sleep, so everything is asked again. An empty wait
    // also ends here, because an empty optional compares unequal to zero.
    if (closed_ || table_.directOf(peer) || table_.callMeWait(peer, clock_.now()) != base::duration::zero()) co_return;
    co_await sendCallMe(peer);
}

asio::awaitable<void> node::handleCallMe(key src, std::span<const std::uint8_t> payload) {
    auto answer = table_.callMeAnswerDue(src, clock_.now());
    if (!answer) co_return;
    // The payload is only a view, so it is turned into owned endpoints before this coroutine's
    // first wait. The answer's value decides only the reply below; the punching happens either
    // way.
    startPunchRound(src, punchTargets(payload));
    if (*answer && !closed_) co_await sendCallMe(src);
}

void node::startPunchRound(const key& peer, std::vector<udpEndpoint> targets) {
    // One round per peer: a newer call-me-maybe replaces the running one, which ends when it wakes.
    if (auto running = punchRounds_.find(peer); running != punchRounds_.end()) {
        // Cancelling wakes a round that is waiting on its timer; erasing the entry stops one that
        // is busy pinging, which would miss the cancel. An empty target list therefore also ends
        // the running round.
        running->second->cancel();
        punchRounds_.erase(running);
    }
    if (targets.empty() || closed_) return;
    auto round = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    // Registered before the coroutine is spawned, because punch checks for its own entry before
    // the first ping.
    punchRounds_.emplace(peer, round);
    spawn(punch(peer, std::move(targets), std::move(round)));
}

asio::awaitable<void> node::punch(key peer, std::vector<udpEndpoint> targets, std::shared_ptr<asio::steady_timer> round) {
    using namespace asio::experimental::awaitable_operators;
    using asio::experimental::as_tuple;
    // Compares the timer itself, not just the key: a newer round for the same peer has an entry
    // too, but with another timer.
    auto current = [&] {
        auto it = punchRounds_.find(peer);
        return it != punchRounds_.end() && it->second == round;
    };
    // The waits add up: pings start at about 0, 200, 500, 1000, 2000 and 4000 ms, plus the time
    // the sends take.
    for (auto delay : punchSchedule) {
        if (delay.count() > 0) {
            if (closed_) break;
            // close() cancels the whole race; a newer round cancels `round`.
            auto race = clock_.sleepFor(delay) || round->async_wait(as_tuple(asio::use_awaitable));
            auto outcome = co_await std::move(race);
            // Index 0 means the sleep finished before the round's timer was cancelled; a false
            // value inside it means the sleep itself was cut short.
            if (outcome.index() != 0 || !std::get<0>(outcome)) break;
        }
        if (closed_ || !current() || !table_.punchGoesOn(peer)) break;
        for (const auto& addr : targets) {
            co_await sendPing(peer, addr);
            // This leaves only the address loop; the checks in the next pass end the round.
            if (closed_ || !current()) break;
        }
    }
    // A replaced round must not remove its successor's entry.
    if (current()) punchRounds_.erase(peer);
}

}  // namespace corvane
