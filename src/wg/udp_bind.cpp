// UDP transport over one Asio socket.
#include "wg/udp_bind.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/ip/v6_only.hpp>
#include <sys/socket.h>

#include <charconv>

namespace wg {
namespace {

// Sends and receives datagrams over one UDP socket, which is IPv6 that also carries IPv4 where
// that can be set up, and plain IPv4 otherwise. Endpoints hold IPv4 addresses in plain form, and
// send() maps them back when the socket is IPv6. The receive function from open() shares the
// socket, so close() can drop the bind's own reference while a receive is still pending.
asio::ip::udp::endpoint unmap(asio::ip::udp::endpoint ep) {
    if (ep.address().is_v6() && ep.address().to_v6().is_v4_mapped())
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, ep.address().to_v6()), ep.port()};
    return ep;
}

}  // namespace

udpEndpoint::udpEndpoint(asio::ip::udp::endpoint ep) : ep_(unmap(ep)) {}

std::vector<std::uint8_t> udpEndpoint::dstToBytes() const {
    std::vector<std::uint8_t> out;
    if (ep_.address().is_v4()) {
        auto b = ep_.address().to_v4().to_bytes();
        out.assign(b.begin(), b.end());
    } else {
        auto b = ep_.address().to_v6().to_bytes();
        out.assign(b.begin(), b.end());
    }
    // The port follows the address, high byte first: 51820 is 0xCA6C and gives 202, then 108.
    out.push_back(static_cast<std::uint8_t>(ep_.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(ep_.port()));
    return out;
}

std::string udpEndpoint::dstToString() const {
    if (ep_.address().is_v4()) return ep_.address().to_string() + ":" + std::to_string(ep_.port());
    return "[" + ep_.address().to_string() + "]:" + std::to_string(ep_.port());
}

// A miss overwrites the slots in turn. The key is the address as received, possibly IPv4-mapped,
// while the endpoint holds the unmapped form. The returned reference points into a slot that a
// later miss may replace, so callers must copy it before the next call.
const endpointPtr& udpBind::endpointCache::find(const asio::ip::udp::endpoint& from) {
    for (auto& [address, ep] : entries)
        if (ep && address == from) return ep;
    auto& slot = entries[next++ % entries.size()];
    slot = {from, std::make_shared<udpEndpoint>(from)};
    return slot.second;
}

udpBind::udpBind(asio::any_io_executor executor) : executor_(std::move(executor)) {}

udpBind::~udpBind() { (void)close(); }

base::status udpBind::close() {
    if (socket_) {
        asio::error_code ec;
        socket_->close(ec);
        socket_.reset();
    }
    return {};
}

base::result<openResult> udpBind::open(std::uint16_t port) {
    if (socket_) return base::fail("transport already open");
    auto sock = std::make_shared<asio::ip::udp::socket>(executor_);
    asio::error_code ec;
    sock->open(asio::ip::udp::v6(), ec);
    if (!ec) {
        // With v6_only off, IPv4 datagrams arrive on this socket under mapped addresses. If this
        // or the bind fails, the socket is closed so that it can be opened again as IPv4.
        sock->set_option(asio::ip::v6_only(false), ec);
        if (!ec) sock->bind({asio::ip::address_v6::any(), port}, ec);
        if (ec) {
            asio::error_code ignored;
            sock->close(ignored);
        }
    }
    if (ec) {
        // Whatever made the IPv6 attempt fail leads here, and the caller sees only the error of
        // the IPv4 attempt.
        ec.clear();
        sock->open(asio::ip::udp::v4(), ec);
        if (ec) return base::fail(ec);
        sock->bind({asio::ip::address_v4::any(), port}, ec);
        if (ec) return base::fail(ec);
    }
    // Port 0 lets the system choose, so the port to report is read back from the socket.
    auto local = sock->local_endpoint(ec);
    if (ec) return base::fail(ec);
    socket_ = sock;
    // A mark set before open() was only stored, so it is applied now; a failure here does not fail
    // the open.
    if (mark_ != 0) (void)setMark(mark_);
    v6Socket_ = local.address().is_v6();
    // Most datagrams come from the few peers of this engine: their endpoints are kept and shared,
    // instead of one new endpoint object per datagram.
    auto known = std::make_shared<endpointCache>();
    receiveFunction receive = [sock, known](std::span<const std::span<std::uint8_t>> pkts, std::span<std::size_t> sizes,
                                            std::span<endpointPtr> eps) -> asio::awaitable<base::result<std::size_t>> {
        if (!sock->is_open()) co_return std::unexpected(closedError());
        asio::ip::udp::endpoint from;
        // Only the first buffer is filled, one datagram per call, so each span must have at least
        // one element.
        auto [err, n] = co_await sock->async_receive_from(asio::buffer(pkts[0].data(), pkts[0].size()), from,
                                                          asio::experimental::as_tuple(asio::use_awaitable));
        // A close during the wait can show up as either error code or just as a closed socket, and
        // all three become the same closed error.
        if (err == asio::error::operation_aborted || err == asio::error::bad_descriptor || !sock->is_open())
            co_return std::unexpected(closedError());
        // A datagram too big for the buffer is no reason to stop receiving, so message_size passes
        // through with the n bytes reported.
        if (err && err != asio::error::message_size) co_return std::unexpected(base::error(err));
        sizes[0] = n;
        eps[0] = known->find(from);
        co_return 1;
    };
    return openResult{{std::move(receive)}, local.port()};
}

base::result<endpointPtr> udpBind::parseEndpoint(std::string_view text) {
    // The last colon is taken because an IPv6 host contains colons itself.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::fail("invalid endpoint");
    std::string_view host = text.substr(0, colon);
    std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, pec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Checking end refuses trailing characters, as in "80x", which from_chars alone would read as
    // 80.
    if (pec != std::errc() || end != portText.data() + portText.size() || portText.empty() || port > 65535)
        return base::fail("invalid endpoint");
    bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    asio::error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    // Brackets must go with IPv6 and only with it: "[::1]:80" passes, while "::1:80" splits into
    // "::1" and 80 and is refused.
    if (ec || addr.is_v6() != bracketed) return base::fail("invalid endpoint");
    return std::make_shared<udpEndpoint>(asio::ip::udp::endpoint(addr, static_cast<std::uint16_t>(port)));
}

asio::awaitable<base::status> udpBind::send(std::span<const std::span<const std::uint8_t>> bufs, endpointPtr ep) {
    auto* udp = dynamic_cast<udpEndpoint*>(ep.get());
    if (!udp) co_return std::unexpected(wrongEndpointTypeError());
    // The local copy keeps the socket object alive across the awaits if close() resets socket_
    // meanwhile.
    auto sock = socket_;
    if (!sock) co_return std::unexpected(closedError());
    auto to = udp->address();
    if (to.address().is_v4() && v6Socket_)
        to = {asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port()};
    for (auto buf : bufs) {
        auto [err, n] = co_await sock->async_send_to(asio::buffer(buf.data(), buf.size()), to,
                                                     asio::experimental::as_tuple(asio::use_awaitable));
        (void)n;
        // The first error ends the batch: earlier datagrams have already been handed to the
        // socket, and later ones are not tried.
        if (err) co_return std::unexpected(base::error(err));
    }
    co_return base::status{};
}

base::status udpBind::setMark(std::uint32_t mark) {
    mark_ = mark;
#ifdef SO_MARK
    if (socket_ && mark != 0) {
        if (::setsockopt(socket_->native_handle(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
            return base::fail(std::error_code(errno, std::generic_category()));
    }
#endif
    return {};
}

}  // namespace wg
