// In-memory transport for tests.
#include "wg/testing/memory_bind.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace wg::testing {

// Carries datagrams between in-memory binds that find each other by name on a shared hub. A sent
// datagram goes into the target's inbound queue at once, or waits on the hub until deliverDue() is
// called after its delay; either way its arrival wakes a waiting receive. Binds keep a reference
// to the hub and use it in their destructor, so the hub must outlive them.
void memoryHub::carry(std::vector<std::uint8_t> datagram, const std::string& to, const std::string& from) {
    if (latency > duration::zero() && clock) {
        inFlight_.push_back({clock() + latency, std::move(datagram), to, from});
        return;
    }
    auto it = binds.find(to);
    if (it != binds.end()) it->second->inject(std::move(datagram), from);
}

void memoryHub::deliverDue() {
    // Looking at the front alone is enough while latency stays the same and the clock does not run
    // back, since due times then follow the order of sending.
    while (!inFlight_.empty() && clock && inFlight_.front().due <= clock()) {
        flight f = std::move(inFlight_.front());
        inFlight_.pop_front();
        // The name is looked up on arrival, not on sending, so a bind that went away during the
        // delay just loses the datagram.
        auto it = binds.find(f.to);
        if (it != binds.end()) it->second->inject(std::move(f.datagram), f.from);
    }
}

std::optional<timePoint> memoryHub::nextDue() const {
    if (inFlight_.empty()) return std::nullopt;
    return inFlight_.front().due;
}

memoryBind::memoryBind(asio::any_io_executor executor, memoryHub& hub, std::string name, int batch)
    : executor_(std::move(executor)), hub_(hub), name_(std::move(name)), batch_(std::max(batch, 1)),
      wake_(std::make_shared<asio::steady_timer>(executor_)), gate_(executor_) {
    hub_.binds[name_] = this;
    gate_.expires_at(asio::steady_timer::time_point::max());
}

memoryBind::~memoryBind() {
    (void)close();
    // Removes each name that points to this bind, not just name_, so the hub keeps no dangling
    // pointer.
    std::erase_if(hub_.binds, [this](const auto& entry) { return entry.second == this; });
}

base::status memoryBind::close() {
    if (open_) {
        // The receive function shares this opening, so it sees the flag even after open_ is reset
        // or a later open() has made a new one.
        open_->closed = true;
        open_.reset();
        wake_->cancel();
    }
    return {};
}

base::result<openResult> memoryBind::open(std::uint16_t port) {
    if (open_) return base::fail("transport already open");
    auto o = std::make_shared<opening>();
    open_ = o;
    auto wake = wake_;
    receiveFunction receive = [this, o, wake](std::span<const std::span<std::uint8_t>> pkts,
                                              std::span<std::size_t> sizes,
                                              std::span<endpointPtr> eps) -> asio::awaitable<base::result<std::size_t>> {
        for (;;) {
            // Tested before any member of the bind is read, because the bind may have been
            // destroyed during the wait; o and wake are shared pointers and do not depend on it.
            if (o->closed) co_return std::unexpected(closedError());
            if (!inbound_.empty()) break;
            wake->expires_at(asio::steady_timer::time_point::max());
            // Cancelling the timer is the wake-up signal. as_tuple returns that as a value instead
            // of throwing, and the loop then checks both conditions again.
            co_await wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        std::size_t count = 0;
        for (; count < pkts.size() && count < static_cast<std::size_t>(batch_) && !inbound_.empty(); ++count) {
            auto [data, from] = std::move(inbound_.front());
            inbound_.pop_front();
            // A datagram longer than the caller's buffer is cut to fit, and the rest is lost.
            std::size_t n = std::min(data.size(), pkts[count].size());
            if (n > 0) std::memcpy(pkts[count].data(), data.data(), n);
            sizes[count] = n;
            eps[count] = std::make_shared<memoryEndpoint>(from);
        }
        co_return count;
    };
    return openResult{{std::move(receive)}, port};
}

base::result<endpointPtr> memoryBind::parseEndpoint(std::string_view text) {
    if (text.empty()) return base::fail("invalid endpoint");
    return std::make_shared<memoryEndpoint>(std::string(text));
}

asio::awaitable<base::status> memoryBind::send(std::span<const std::span<const std::uint8_t>> bufs,
                                               endpointPtr ep) {
    auto* mem = dynamic_cast<memoryEndpoint*>(ep.get());
    if (!mem) co_return std::unexpected(wrongEndpointTypeError());
    // The gate never expires; releasing cancels every wait on it at once.
    while (holding_) co_await gate_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    for (auto buf : bufs) {
        // Recorded ahead of the drop checks, so datagrams discarded by dropAll or onSend are kept
        // too.
        if (keepSent) sent.emplace_back(buf.begin(), buf.end());
        if (dropAll) continue;
        std::vector<std::uint8_t> datagram(buf.begin(), buf.end());
        if (onSend && !onSend(datagram, mem->name())) continue;
        hub_.carry(std::move(datagram), mem->name(), name_);
    }
    co_return base::status{};
}

void memoryBind::holdSends(bool hold) {
    holding_ = hold;
    if (!hold) gate_.cancel();
}

void memoryBind::inject(std::vector<std::uint8_t> datagram, const std::string& from) {
    inbound_.emplace_back(std::move(datagram), from);
    wake_->cancel();
}

}  // namespace wg::testing
