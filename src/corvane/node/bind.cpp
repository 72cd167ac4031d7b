// The relay transport: a bounded inbound queue filled by the node's readers and drained by the
// engine, and outbound datagrams handed to the node's path choice.
#include "corvane/node/bind.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
// clang-format on
#include <algorithm>
#include <cstring>

#include "base/key_text.h"

namespace corvane {

std::vector<std::uint8_t> relayEndpoint::dstToBytes() const { return {peer_.bytes.begin(), peer_.bytes.end()}; }

namespace {

// A slot's buffer larger than this (a rare big datagram) is given back once taken, so the ring
// does not keep it.
constexpr std::size_t keptBufferSize = 4096;

}  // namespace

// One opening: its receive function waits on this timer and ends once `closed` is set.
struct relayBind::opening {
    explicit opening(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
    bool closed = false;
    bool waiting = false;  // a receive waits on `wake`
    asio::steady_timer wake;
};

relayBind::relayBind(asio::any_io_executor executor, sendFunction send)
    : executor_(std::move(executor)), send_(std::move(send)), ring_(inboundCapacity) {}

relayBind::~relayBind() { (void)close(); }

void relayBind::deliver(const key& src, std::span<const std::uint8_t> data) {
    if (count_ >= inboundCapacity) return;
    inPacket& slot = ring_[(head_ + count_) % inboundCapacity];
    slot.src = src;
    slot.data.assign(data.begin(), data.end());
    ++count_;
    if (open_ && open_->waiting) {
        open_->waiting = false;
        open_->wake.cancel();
    }
}

base::status relayBind::close() {
    if (!open_) return {};
    open_->closed = true;
    open_->wake.cancel();
    open_.reset();
    return {};
}

base::result<wg::openResult> relayBind::open(std::uint16_t port) {
    // An earlier opening is replaced, not closed; the engine closes before it opens again.
    auto o = std::make_shared<opening>(executor_);
    open_ = o;
    wg::receiveFunction fn = [this, o](std::span<const std::span<std::uint8_t>> pkts, std::span<std::size_t> sizes,
                                       std::span<wg::endpointPtr> eps) { return receive(o, pkts, sizes, eps); };
    return wg::openResult{{std::move(fn)}, port};
}

asio::awaitable<base::result<std::size_t>> relayBind::receive(std::shared_ptr<opening> o,
                                                              std::span<const std::span<std::uint8_t>> pkts,
                                                              std::span<std::size_t> sizes,
                                                              std::span<wg::endpointPtr> eps) {
    if (pkts.empty() || sizes.empty() || eps.empty()) co_return base::fail("no slot to receive into");
    for (;;) {
        if (o->closed) co_return std::unexpected(wg::closedError());
        if (count_ > 0) break;
        o->waiting = true;
        o->wake.expires_at(asio::steady_timer::time_point::max());
        co_await o->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        o->waiting = false;
    }
    const std::size_t room = std::min({pkts.size(), sizes.size(), eps.size()});
    std::size_t n = 0;
    for (; n < room && count_ > 0; ++n) {
        inPacket& p = ring_[head_];
        std::size_t size = std::min(p.data.size(), pkts[n].size());
        if (size > 0) std::memcpy(pkts[n].data(), p.data.data(), size);
        sizes[n] = size;
        // Runs of datagrams from one peer share one endpoint value rather than allocating one each.
        if (!lastFrom_ || lastFrom_->peer() != p.src) lastFrom_ = std::make_shared<relayEndpoint>(p.src);
        eps[n] = lastFrom_;
        if (p.data.capacity() > keptBufferSize) std::vector<std::uint8_t>().swap(p.data);
        head_ = (head_ + 1) % inboundCapacity;
        --count_;
    }
    co_return n;
}

base::result<wg::endpointPtr> relayBind::parseEndpoint(std::string_view text) {
    auto bytes = base::parseKey(text);
    if (!bytes) return base::fail("endpoint must be a hex public key");
    return std::make_shared<relayEndpoint>(key{*bytes});
}

asio::awaitable<base::status> relayBind::send(std::span<const std::span<const std::uint8_t>> bufs,
                                              wg::endpointPtr ep) {
    auto* peer = dynamic_cast<const relayEndpoint*>(ep.get());
    if (!peer) co_return std::unexpected(wg::wrongEndpointTypeError());
    if (bufs.empty()) co_return base::status{};
    const key dst = peer->peer();  // the endpoint may be replaced while a send waits
    co_return co_await send_(dst, bufs);
}

}  // namespace corvane
