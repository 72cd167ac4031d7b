// Discovery requests to the relay and the handling of its replies.
#include "corvane/node/discovery.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/crypto.h"
#include "corvane/net/endpoint.h"
#include "corvane/node/limits.h"
#include "corvane/node/node.h"

namespace corvane {

std::array<std::uint8_t, stunRequestSize> stunRequest() {
    std::array<std::uint8_t, stunRequestSize> request;
    std::memcpy(request.data(), stunRequestMagic.data(), stunMagicSize);
    base::randomBytes(std::span(request).subspan(stunMagicSize));
    return request;
}

std::optional<udpEndpoint> parseStunReply(std::span<const std::uint8_t> p) {
    if (p.size() < stunReplyTextOffset) return std::nullopt;
    auto rest = p.subspan(stunReplyTextOffset);
    auto ep = parseEndpoint(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    if (!ep) return std::nullopt;
    return *ep;
}

asio::awaitable<void> node::sendStun() {
    auto request = stunRequest();
    std::array<std::uint8_t, stunNonceSize> nonce;
    std::memcpy(nonce.data(), request.data() + stunMagicSize, nonce.size());
    if (stunRequests_.size() >= maxStunOutstanding) stunRequests_.pop_front();
    stunRequests_.push_back(nonce);
    (void)co_await udpSend(request, relayUDP_);  // a lost request is made up for by the next
}

void node::handleStun(std::span<const std::uint8_t> p, const udpEndpoint& from) {
    if (from != relayUDP_) return;
    auto ep = parseStunReply(p);
    if (!ep) return;
    // A reply counts once, and only when it echoes a request of ours: the relay's address alone is
    // easy to forge, and the public endpoint is the first candidate every peer pings.
    auto echoed = p.subspan(stunMagicSize, stunNonceSize);
    auto request = std::ranges::find_if(stunRequests_, [&](const auto& nonce) { return std::ranges::equal(nonce, echoed); });
    if (request == stunRequests_.end()) return;
    stunRequests_.erase(request);
    if (!table_.storeStunAddr(*ep)) return;
    if (verbose_) logLine("public endpoint " + endpointText(*ep));
    // The call-me-maybe sent before this named only private addresses: without the public endpoint a
    // peer behind another NAT cannot punch through ours until the next repetition, five seconds on.
    for (const auto& peer : table_.peersWithoutDirect()) spawn(sendCallMeWithNewEndpoint(peer));
}

}  // namespace corvane
