// Discovery requests to the relay and the handling of its replies.
#include "corvane/node/discovery.h"

#include <cstring>
#include <string_view>

#include "base/crypto.h"
#include "corvane/net/endpoint.h"
#include "corvane/relay/stun.h"
#include "corvane/node/node.h"

namespace corvane {

std::array<std::uint8_t, 15> stunRequest() {
    std::array<std::uint8_t, 15> request;
    std::memcpy(request.data(), "cvstun?", stunMagicSize);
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
    (void)co_await udpSend(request, relayUDP_);  // a lost request is made up for by the next
}

void node::handleStun(std::span<const std::uint8_t> p, const udpEndpoint& from) {
    if (from != relayUDP_) return;
    auto ep = parseStunReply(p);
    if (!ep) return;
    if (table_.storeStunAddr(*ep) && verbose_) logLine("public endpoint " + endpointText(*ep));
}

}  // namespace corvane
