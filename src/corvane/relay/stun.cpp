// Discovery responder: request check, reply layout and the receive loop.
#include "corvane/relay/stun.h"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <array>
#include <string_view>

#include "corvane/net/endpoint.h"

namespace corvane {

std::optional<std::vector<std::uint8_t>> stunReply(std::span<const std::uint8_t> datagram,
                                                  const asio::ip::udp::endpoint& from) {
    if (datagram.size() != stunRequestSize) return std::nullopt;
    if (!std::equal(stunRequestMagic.begin(), stunRequestMagic.end(), datagram.begin())) return std::nullopt;
    auto text = endpointText(from);
    std::vector<std::uint8_t> reply(stunReplyMagic.begin(), stunReplyMagic.end());
    reply.insert(reply.end(), datagram.begin() + stunMagicSize, datagram.end());
    reply.insert(reply.end(), text.begin(), text.end());
    return reply;
}

asio::awaitable<void> serveStun(asio::ip::udp::socket& pc) {
    using asio::experimental::as_tuple;
    asio::error_code ignored;
    pc.non_blocking(true, ignored);  // a full send buffer drops the reply rather than stalling the loop
    // A longer datagram is cut to this size, which is enough to see that it is no request.
    std::array<std::uint8_t, 64> buf;
    asio::ip::udp::endpoint from;
    for (;;) {
        auto [ec, n] = co_await pc.async_receive_from(asio::buffer(buf), from, as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto reply = stunReply(std::span(buf).first(n), from);
        if (!reply) continue;
        pc.send_to(asio::buffer(*reply), from, 0, ignored);  // send errors are ignored; the node asks again
    }
}

}  // namespace corvane
