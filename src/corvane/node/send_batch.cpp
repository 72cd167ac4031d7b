// The outbound path for a batch of WireGuard datagrams to one peer, as the engine hands them over:
// one path decision, then one gathered relay write, or the batched UDP sender. The datagrams leave
// in order and whole, exactly as they would one by one.
#include "corvane/node/node.h"

#include "base/asio_config.h"
// clang-format off
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
// clang-format on
#include <array>
#include <vector>

#include "corvane/node/limits.h"
#include "corvane/relay/frame.h"

namespace corvane {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

namespace {

// Buffers per gathered write: Asio passes at most this many to one system call.
constexpr std::size_t gatherLimit = 64;

// What a write to a relay that stopped taking bytes reads as, as any socket deadline would.
constexpr const char* stalledWrite = "i/o timeout";

}  // namespace

asio::awaitable<base::status> node::sendWG(const key& dst, std::span<const std::span<const std::uint8_t>> datagrams) {
    if (datagrams.empty()) co_return base::status{};
    auto direct = table_.directOf(dst);
    if (!direct) {
        for (auto p : datagrams)
            if (p.size() > maxFramePayload) co_return base::fail("frame too large");
        auto sent = co_await writeFrames(frameData, dst, datagrams);
        if (!sent) co_return sent;
        if (onPath) onPath("relay");
        co_return base::status{};
    }
    auto sent = co_await udpSend(datagrams, *direct);
    if (!sent) co_return sent;
    if (onPath) onPath("direct");
    co_return base::status{};
}

asio::awaitable<base::status> node::writeFramesLocked(std::uint8_t typ, const key& dst,
                                                      std::span<const std::span<const std::uint8_t>> payloads) {
    frameHeaders_.resize(payloads.size());
    writeParts_.clear();
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        frameHeader{typ, dst, static_cast<std::uint16_t>(payloads[i].size())}.emit(frameHeaders_[i]);
        writeParts_.push_back(asio::buffer(frameHeaders_[i]));
        if (!payloads[i].empty()) writeParts_.push_back(asio::buffer(payloads[i].data(), payloads[i].size()));
    }
    if (relayStalled_) co_return base::fail(stalledWrite);
    if (!relay_.plain()) {
        // Through TLS the write is one operation: it may take no longer than a stall.
        auto race = asio::async_write(relay_, writeParts_, as_tuple(asio::use_awaitable)) ||
                    clock_.sleepFor(relayWriteStall);
        auto outcome = co_await std::move(race);
        if (outcome.index() == 1) {
            relayWriteStalled();
            co_return base::fail(stalledWrite);
        }
        auto [ec, n] = std::get<0>(outcome);
        (void)n;
        if (ec) co_return base::fail(ec);
        co_return base::status{};
    }
    // Plain TCP: write at once and wait only when the socket is full; every frame leaves whole and
    // in order, and a partial write continues where it stopped.
    auto& socket = *relay_.plain();
    std::size_t part = 0, offset = 0;
    while (part < writeParts_.size()) {
        std::array<asio::const_buffer, gatherLimit> window;
        std::size_t count = 0;
        for (std::size_t i = part; i < writeParts_.size() && count < window.size(); ++i)
            window[count++] = i == part ? writeParts_[i] + offset : writeParts_[i];
        asio::error_code ec;
        std::size_t n = socket.write_some(std::span(window.data(), count), ec);
        for (n += offset, offset = 0; part < writeParts_.size() && n >= writeParts_[part].size(); ++part)
            n -= writeParts_[part].size();
        offset = n;
        if (!ec) continue;
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return base::fail(ec);
        // A relay that takes nothing for a while holds every writer of the node: it is let go.
        auto race = socket.async_wait(asio::ip::tcp::socket::wait_write, as_tuple(asio::use_awaitable)) ||
                    clock_.sleepFor(relayWriteStall);
        auto outcome = co_await std::move(race);
        if (outcome.index() == 1) {
            relayWriteStalled();
            co_return base::fail(stalledWrite);
        }
        auto [wec] = std::get<0>(outcome);
        if (wec) co_return base::fail(wec);
    }
    co_return base::status{};
}

asio::awaitable<base::status> node::udpSend(std::span<const std::span<const std::uint8_t>> datagrams,
                                           const udpEndpoint& to) {
    // A dual-stack socket reaches IPv4 peers through their mapped form.
    udpEndpoint target = to;
    if (to.address().is_v4() && udpIsV6_)
        target = udpEndpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
    co_return co_await udpOut_.send(udp_, datagrams, target);
}

}  // namespace corvane
