// Batched UDP sends and receives: sendmmsg with UDP_SEGMENT runs and recvmmsg with UDP_GRO on
// Linux, one datagram per call elsewhere.
#include "corvane/node/udp_batch.h"

// clang-format off
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <sys/socket.h>
#include <utility>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/udp.h>
#endif

namespace corvane {

using asio::experimental::as_tuple;

namespace {

#ifdef __linux__
// The forcing options may exceed the system-wide buffer maximum but need a privilege
// (CAP_NET_ADMIN), so enlargeSocketBuffers keeps the plain option as its fallback.
constexpr int forceReceiveBuffer = SO_RCVBUFFORCE;
constexpr int forceSendBuffer = SO_SNDBUFFORCE;
#else
// Zero marks a platform without a forcing option; enlargeSocketBuffers then goes straight to the
// plain one.
constexpr int forceReceiveBuffer = 0;
constexpr int forceSendBuffer = 0;
#endif

base::error systemError(int err) { return base::error(std::error_code(err, std::system_category())); }

}  // namespace

// Best effort for each direction separately: results of the plain calls are dropped, so a caller
// cannot tell from here what size the kernel granted.
void enlargeSocketBuffers(asio::ip::udp::socket& s, int bytes) {
    const int fd = s.native_handle();
    for (auto [force, plain] : {std::pair{forceReceiveBuffer, SO_RCVBUF}, std::pair{forceSendBuffer, SO_SNDBUF}}) {
        if (force != 0 && ::setsockopt(fd, SOL_SOCKET, force, &bytes, sizeof bytes) == 0) continue;
        (void)::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
    }
}

#ifdef __linux__

namespace {

// The kernel takes at most 64 segments per segmented send, and a UDP datagram carries at most
// 65,507 bytes over IPv4; a run stays inside both.
constexpr std::size_t maxRunSegments = 64;
// With datagrams of 1,400 bytes the byte limit decides before the segment limit: 46 make 64,400
// bytes, and a 47th would make 65,800, so it starts the next message.
constexpr std::size_t maxRunBytes = 65000;
constexpr std::size_t maxMessages = 64;
// Shared by all messages of one sendmmsg call, one entry per datagram.
constexpr std::size_t maxParts = 256;

// Errors with which the kernel refuses segmentation itself rather than the datagrams.
bool segmentationRefused(int err) { return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP; }

// The kernel reads a cmsghdr in place at the start of these bytes, hence the alignment; CMSG_SPACE
// includes the padding around the 16-bit segment size.
struct segmentControl {
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
};

}  // namespace

// Each pass builds as many messages as fit, starting at the first unsent datagram, and offers them
// to the kernel without blocking. The messages point into `datagrams` and `to`, and passes may be
// separated by a suspension, so the caller must keep both alive until the coroutine finishes. On
// an error the datagrams before `at` have already left.
asio::awaitable<base::status> udpBatchSender::send(asio::ip::udp::socket& s,
                                                   std::span<const std::span<const std::uint8_t>> datagrams,
                                                   const asio::ip::udp::endpoint& to) {
    std::array<mmsghdr, maxMessages> msgs;
    std::array<iovec, maxParts> iov;
    std::array<segmentControl, maxMessages> controls;
    std::array<std::size_t, maxMessages> counts;  // datagrams per message
    std::size_t at = 0;
    while (at < datagrams.size()) {
        // Messages from `at`: a run of datagrams of one size (the last may be shorter) per message.
        std::size_t messages = 0, parts = 0, next = at;
        // Sizes 1400, 1400, 600, 1400 become two messages: the first three datagrams, closed by
        // the shorter one, then the last alone.
        while (next < datagrams.size() && messages < maxMessages && parts < maxParts) {
            const std::size_t size = datagrams[next].size();
            std::size_t count = 0, bytes = 0;
            while (next + count < datagrams.size() && parts + count < maxParts) {
                // The first datagram of a message is taken whatever its size, so the loop always
                // advances; one too large for UDP is left for the kernel to refuse.
                const std::size_t d = datagrams[next + count].size();
                // An empty datagram cannot be a segment: it would vanish from the run.
                if (count > 0 && (!segment_ || d == 0 || d > size || count == maxRunSegments ||
                                  bytes + d > maxRunBytes))
                    break;
                iov[parts + count] = {const_cast<std::uint8_t*>(datagrams[next + count].data()), d};
                bytes += d;
                ++count;
                if (d < size) break;  // a shorter datagram ends its run
            }
            mmsghdr& m = msgs[messages];
            // The array is reused across passes, so a slot that carried a segment size last time
            // must be cleared before it may hold a single datagram.
            m = {};
            m.msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
            m.msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
            m.msg_hdr.msg_iov = &iov[parts];
            m.msg_hdr.msg_iovlen = count;
            // A lone datagram goes without the option, which is why sending still works once
            // `segment_` is off.
            if (count > 1) {
                auto& c = controls[messages].bytes;
                m.msg_hdr.msg_control = c.data();
                m.msg_hdr.msg_controllen = c.size();
                cmsghdr* h = CMSG_FIRSTHDR(&m.msg_hdr);
                h->cmsg_level = SOL_UDP;
                h->cmsg_type = UDP_SEGMENT;
                h->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                // Cannot truncate: a run of two or more stays within maxRunBytes, which fits 16
                // bits.
                const auto segment = static_cast<std::uint16_t>(size);
                std::memcpy(CMSG_DATA(h), &segment, sizeof segment);
            }
            counts[messages] = count;
            parts += count;
            next += count;
            ++messages;
        }
        // The result counts messages, not datagrams, and may be short. If messages hold 3, 1 and 2
        // datagrams and two were sent, `at` moves by 4 and the next pass rebuilds from the third
        // message.
        int sent = ::sendmmsg(s.native_handle(), msgs.data(), static_cast<unsigned>(messages), MSG_DONTWAIT);
        if (sent > 0) {
            for (int i = 0; i < sent; ++i) at += counts[static_cast<std::size_t>(i)];
            continue;
        }
        const int err = sent < 0 ? errno : EAGAIN;
        if (err == EINTR) continue;
        // sendmmsg fails outright only when its first message fails, so counts[0] tells whether a
        // segmented run was refused. The same error for a single datagram is a real failure and is
        // returned below.
        if (segment_ && counts[0] > 1 && segmentationRefused(err)) {
            segment_ = false;  // the same datagrams again, one per message
            continue;
        }
        if (err != EAGAIN && err != EWOULDBLOCK) co_return std::unexpected(systemError(err));
        auto [ec] = co_await s.async_wait(asio::ip::udp::socket::wait_write, as_tuple(asio::use_awaitable));
        if (ec) co_return base::fail(ec);
    }
    co_return base::status{};
}

// If the kernel refuses UDP_GRO, `coalescing_` stays false and every message read is one datagram.
udpBatchReceiver::udpBatchReceiver(asio::ip::udp::socket& s) : socket_(s), buf_(new std::uint8_t[slots * slotSize]) {
    int on = 1;
    coalescing_ = ::setsockopt(s.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
    parts_.reserve(slots * 8);
}

// Fills `parts_` with views into `buf_`, so the datagrams of one call are overwritten by the next.
// The result counts datagrams, which may exceed the messages read; zero means nothing was read and
// `errno_` says why.
std::size_t udpBatchReceiver::tryReceive() {
    struct control {
        alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(int))> bytes;
    };
    std::array<mmsghdr, slots> msgs{};
    std::array<iovec, slots> iov{};
    std::array<control, slots> controls;
    for (std::size_t i = 0; i < slots; ++i) {
        iov[i] = {buf_.get() + i * slotSize, slotSize};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = from_[i].data();
        // In: the room for the address. Out: its real length, which the resize after the call
        // applies to the endpoint.
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(from_[i].capacity());
        if (coalescing_) {
            msgs[i].msg_hdr.msg_control = controls[i].bytes.data();
            msgs[i].msg_hdr.msg_controllen = controls[i].bytes.size();
        }
    }
    int n = ::recvmmsg(socket_.native_handle(), msgs.data(), slots, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
        errno_ = n < 0 ? errno : EAGAIN;
        return 0;
    }
    parts_.clear();
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
        from_[i].resize(msgs[i].msg_hdr.msg_namelen);
        std::span<const std::uint8_t> whole(buf_.get() + i * slotSize, msgs[i].msg_len);
        // A coalesced read carries equal segments, the last possibly shorter.
        std::size_t segment = 0;
        for (cmsghdr* h = CMSG_FIRSTHDR(&msgs[i].msg_hdr); coalescing_ && h; h = CMSG_NXTHDR(&msgs[i].msg_hdr, h)) {
            if (h->cmsg_level == SOL_UDP && h->cmsg_type == UDP_GRO && h->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int value = 0;
                std::memcpy(&value, CMSG_DATA(h), sizeof value);
                if (value > 0) segment = static_cast<std::size_t>(value);
            }
        }
        // An empty datagram also ends here and is kept as one empty part; the splitting loop would
        // drop it.
        if (segment == 0 || segment >= whole.size()) {
            parts_.push_back({whole, i});
            continue;
        }
        // 3,000 bytes with a segment of 1,400 give parts of 1,400, 1,400 and 200, all carrying
        // index `i` because they share one source address.
        for (std::size_t off = 0; off < whole.size(); off += segment)
            parts_.push_back({whole.subspan(off, std::min(segment, whole.size() - off)), i});
    }
    return parts_.size();
}

// Reads first and suspends only when the socket is empty, so under steady traffic it can complete
// without yielding to other tasks.
asio::awaitable<base::result<std::size_t>> udpBatchReceiver::receive() {
    for (;;) {
        std::size_t n = tryReceive();
        if (n > 0) co_return n;
        if (errno_ == EINTR) continue;
        if (errno_ != EAGAIN && errno_ != EWOULDBLOCK) co_return std::unexpected(systemError(errno_));
        auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, as_tuple(asio::use_awaitable));
        if (ec) co_return base::fail(ec);
    }
}

#else  // one datagram per call

asio::awaitable<base::status> udpBatchSender::send(asio::ip::udp::socket& s,
                                                   std::span<const std::span<const std::uint8_t>> datagrams,
                                                   const asio::ip::udp::endpoint& to) {
    // A datagram that meets a full socket is retried after the wait, before the next is tried,
    // which keeps the order; the first other error abandons the rest.
    for (auto p : datagrams) {
        for (;;) {
            asio::error_code ec;
            s.send_to(asio::buffer(p.data(), p.size()), to, 0, ec);
            if (!ec) break;
            if (ec != asio::error::would_block && ec != asio::error::try_again) co_return base::fail(ec);
            auto [wec] = co_await s.async_wait(asio::ip::udp::socket::wait_write, as_tuple(asio::use_awaitable));
            if (wec) co_return base::fail(wec);
        }
    }
    co_return base::status{};
}

udpBatchReceiver::udpBatchReceiver(asio::ip::udp::socket& s) : socket_(s), buf_(new std::uint8_t[slots * slotSize]) {}

std::size_t udpBatchReceiver::tryReceive() { return 0; }

// Uses only the first slot and the first source entry, so a successful call yields exactly one
// datagram, possibly empty, valid until the next call.
asio::awaitable<base::result<std::size_t>> udpBatchReceiver::receive() {
    auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buf_.get(), slotSize), from_[0],
                                                       as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail(ec);
    parts_.assign(1, part{{buf_.get(), n}, 0});
    co_return 1;
}

#endif

}  // namespace corvane
