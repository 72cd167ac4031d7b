// The node's relay reader and UDP reader: each the only reader of its connection or socket, each
// handing what it reads to its handler on its own task before it reads the next thing. A read
// error ends the process, unless the node was closed on purpose.
#include "corvane/node/readers.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on
#include <cstring>
#include <string_view>

#include "corvane/net/discovery_wire.h"
#include "corvane/relay/frame.h"
#include "corvane/node/node.h"
#include "corvane/node/udp_batch.h"
#include "corvane/net/endpoint.h"

namespace corvane {

using asio::experimental::as_tuple;

namespace {

bool startsWith(std::span<const std::uint8_t> p, std::string_view prefix) {
    return p.size() >= prefix.size() && std::memcmp(p.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

udpRule classifyDatagram(std::span<const std::uint8_t> p) {
    if (startsWith(p, stunReplyMagic)) return udpRule::stunReply;
    if (startsWith(p, pingMagic)) return udpRule::ping;
    if (startsWith(p, pongMagic)) return udpRule::pong;
    return udpRule::peerDatagram;
}

void node::dispatchDatagram(std::span<const std::uint8_t> p, const udpEndpoint& from) {
    switch (classifyDatagram(p)) {
        case udpRule::stunReply:
            handleStun(p, from);
            return;
        case udpRule::ping:
            handleDisco(pingMagic, p, from);
            return;
        case udpRule::pong:
            handleDisco(pongMagic, p, from);
            return;
        case udpRule::peerDatagram:
            if (auto peer = table_.peerAt(from)) {
                table_.heard(*peer, clock_.now());
                bind_->deliver(*peer, p);
            }
            return;
    }
}

asio::awaitable<void> node::dispatchFrame(std::uint8_t typ, const key& src, std::span<const std::uint8_t> payload) {
    table_.heard(src, clock_.now());  // the relay vouches for the key that sent it
    switch (typ) {
        case frameData:
            // Only under a peer's key: the engine would take an authenticated datagram of a peer
            // under any key, and move that peer's endpoint to whoever relayed it.
            if (table_.peers.contains(src)) bind_->deliver(src, payload);
            co_return;
        case frameMeow:
            if (onMeow) co_await onMeow(src, payload);
            co_return;
        case frameMeowed:
            (void)meowed.try_send(asio::error_code{}, src);  // a key already waiting wins
            co_return;
        case frameCallMe:
            co_await handleCallMe(src, payload);
            co_return;
        default:
            co_return;
    }
}

asio::awaitable<void> node::readLoop() {
    // A plain connection is read with non-blocking calls, everything it has at once; a TLS one through
    // the stream's own reads.
    if (auto* plain = relay_.plain()) {
        frameReader<asio::ip::tcp::socket> reader(*plain, readPool_);
        co_await readFrames(reader);
    } else {
        frameReader<relayStream> reader(relay_, readPool_);
        co_await readFrames(reader);
    }
}

template <class Reader>
asio::awaitable<void> node::readFrames(Reader& reader) {
    for (;;) {
        auto frames = co_await reader.next();
        if (closed_) co_return;
        if (!frames) {
            // The relay's end between frames reads as the end of input everywhere: "EOF".
            bool ended = frames.error().code() == asio::error::eof;
            std::string cause = relayStalled_ ? std::string("i/o timeout")
                                : ended       ? std::string("EOF")
                                              : frames.error().message();
            options_.fatal("relay connection lost: " + cause);
            co_return;
        }
        std::span<const std::uint8_t> rest = *frames;
        while (!rest.empty()) {
            auto h = frameHeader::parse(rest.first<frameHeaderSize>());
            co_await dispatchFrame(h.type, h.peer, rest.subspan(frameHeaderSize, h.length));
            if (closed_) co_return;
            rest = rest.subspan(frameHeaderSize + h.length);
        }
        reader.consume(frames->size());
        // A read that finds bytes waiting completes without suspending: a relay that never runs dry
        // would otherwise keep the loop from the engine and the stack that drain what we deliver.
        co_await asio::post(asio::use_awaitable);
        if (closed_) co_return;
    }
}

asio::awaitable<void> node::udpLoop() {
    udpBatchReceiver batch(udp_);
    for (;;) {
        auto n = co_await batch.receive();
        if (closed_) co_return;
        if (!n) {
            options_.fatal("udp: " + n.error().message());
            co_return;
        }
        for (std::size_t i = 0; i < *n && !closed_; ++i) dispatchDatagram(batch.datagram(i), unmap(batch.source(i)));
        // The engine takes what was delivered before more is read: a reader that found the socket
        // full every time would otherwise keep the loop and overflow the transport's queue.
        if (bind_->queued() > 0) co_await asio::post(executor_, asio::use_awaitable);
    }
}

}  // namespace corvane
