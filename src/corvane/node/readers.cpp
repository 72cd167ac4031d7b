// The node's relay reader and UDP reader: each the only reader of its connection or socket, each
// handing what it reads to its handler on its own task before it reads the next thing. A read
// error ends the process, unless the node was closed on purpose.
#include "corvane/node/readers.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#ifdef __linux__
#include <sys/socket.h>
#endif

#include "corvane/relay/frame.h"
#include "corvane/node/node.h"
#include "corvane/net/endpoint.h"

namespace corvane {

using asio::experimental::as_tuple;

namespace {

bool startsWith(std::span<const std::uint8_t> p, std::string_view prefix) {
    return p.size() >= prefix.size() && std::memcmp(p.data(), prefix.data(), prefix.size()) == 0;
}

// Datagrams received in one go: as many per system call as the platform allows, each in a slot of
// its own, the slots reused for every call.
class datagramBatch {
public:
#ifdef __linux__
    static constexpr std::size_t slots = 16;
#else
    static constexpr std::size_t slots = 1;
#endif
    static constexpr std::size_t slotSize = 65535;

    // Untouched slot memory is never committed, so a node that only sees small datagrams keeps a
    // few pages of it.
    datagramBatch() : buf_(new std::uint8_t[slots * slotSize]) {}

    // Waits until at least one datagram is there and reads as many as are waiting, up to the
    // number of slots; the count, or the socket's error.
    asio::awaitable<base::result<std::size_t>> receive(asio::ip::udp::socket& s) {
#ifdef __linux__
        for (;;) {
            std::size_t n = tryReceive(s.native_handle());
            if (n > 0) co_return n;
            if (errno_ != EAGAIN && errno_ != EWOULDBLOCK && errno_ != EINTR)
                co_return base::fail(std::error_code(errno_, std::system_category()));
            if (errno_ == EINTR) continue;
            auto [ec] = co_await s.async_wait(asio::ip::udp::socket::wait_read, as_tuple(asio::use_awaitable));
            if (ec) co_return base::fail(ec);
        }
#else
        auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf_.get(), slotSize), from_[0],
                                                     as_tuple(asio::use_awaitable));
        if (ec) co_return base::fail(ec);
        sizes_[0] = n;
        co_return 1;
#endif
    }

    [[nodiscard]] std::span<const std::uint8_t> datagram(std::size_t i) const {
        return {buf_.get() + i * slotSize, sizes_[i]};
    }
    [[nodiscard]] udpEndpoint source(std::size_t i) const {
        return udpEndpoint(unmap(from_[i].address()), from_[i].port());
    }

private:
#ifdef __linux__
    std::size_t tryReceive(int fd) {
        std::array<mmsghdr, slots> msgs{};
        std::array<iovec, slots> iov{};
        for (std::size_t i = 0; i < slots; ++i) {
            iov[i] = {buf_.get() + i * slotSize, slotSize};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = from_[i].data();
            msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
        }
        int n = ::recvmmsg(fd, msgs.data(), slots, MSG_DONTWAIT, nullptr);
        if (n <= 0) {
            errno_ = n < 0 ? errno : EAGAIN;
            return 0;
        }
        for (int i = 0; i < n; ++i) {
            from_[i].resize(msgs[i].msg_hdr.msg_namelen);
            sizes_[i] = msgs[i].msg_len;
        }
        return static_cast<std::size_t>(n);
    }
    int errno_ = 0;
#endif

    std::unique_ptr<std::uint8_t[]> buf_;
    std::array<asio::ip::udp::endpoint, slots> from_;
    std::array<std::size_t, slots> sizes_{};
};

}  // namespace

udpRule classifyDatagram(std::span<const std::uint8_t> p) {
    if (startsWith(p, "cvstun!")) return udpRule::stunReply;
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
            if (auto peer = table_.peerAt(from)) bind_->deliver(*peer, std::vector<std::uint8_t>(p.begin(), p.end()));
            return;
    }
}

asio::awaitable<void> node::dispatchFrame(std::uint8_t typ, const key& src, std::span<const std::uint8_t> payload) {
    switch (typ) {
        case frameData:
            // Whatever the key: the engine authenticates every datagram itself.
            bind_->deliver(src, std::vector<std::uint8_t>(payload.begin(), payload.end()));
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
    frameReader<relayStream> reader(relay_, readPool_);
    for (;;) {
        auto frames = co_await reader.next();
        if (closed_) co_return;
        if (!frames) {
            options_.fatal("relay connection lost: " + frames.error().message());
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
    }
}

asio::awaitable<void> node::udpLoop() {
    datagramBatch batch;
    for (;;) {
        auto n = co_await batch.receive(udp_);
        if (closed_) co_return;
        if (!n) {
            options_.fatal("udp: " + n.error().message());
            co_return;
        }
        for (std::size_t i = 0; i < *n && !closed_; ++i) dispatchDatagram(batch.datagram(i), batch.source(i));
    }
}

}  // namespace corvane
