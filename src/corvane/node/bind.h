// The engine's packet transport inside a node: endpoints are peers' public keys, never network
// addresses, so the node can move a peer's datagrams between the relay and a direct UDP path
// without the engine noticing.
//
// Contract, beyond wg::bind's:
// - Outbound datagrams go to the send function given at construction, one call per batch, in
//   order; its failure ends send() with that error.
// - Inbound datagrams arrive through deliver(), which never waits: it copies each into the queue,
//   up to 256 datagrams, and drops any that find the queue full. The queue outlives every opening,
//   so datagrams delivered while the transport is closed wait for the next opening's receive
//   function, which takes as many at once as the engine has slots for (batchSize()), in order.
// - Each open() makes a receive function tied to that opening alone: close() ends it with
//   wg::closedError(), and a later open() does not revive it.
// - parseEndpoint() takes exactly 64 hexadecimal digits of either case; anything else fails with
//   "endpoint must be a hex public key".
// All operations run on the executor's thread.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
// clang-format on
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "corvane/identity/key.h"
#include "wg/bind.h"

namespace corvane {

// A received WireGuard datagram and the peer it came from.
struct inPacket {
    key src;
    std::vector<std::uint8_t> data;
};

// A peer as the engine's endpoint: its public key.
class relayEndpoint final : public wg::endpoint {
public:
    explicit relayEndpoint(const key& peer) : peer_(peer) {}
    void clearSrc() override {}
    [[nodiscard]] asio::ip::address dstIP() const override { return {}; }
    [[nodiscard]] std::vector<std::uint8_t> dstToBytes() const override;
    // The key's 64 lowercase hexadecimal digits.
    [[nodiscard]] std::string dstToString() const override { return peer_.string(); }
    [[nodiscard]] asio::ip::address srcIP() const override { return {}; }
    [[nodiscard]] std::string srcToString() const override { return {}; }
    [[nodiscard]] const key& peer() const { return peer_; }

private:
    key peer_;
};

class relayBind final : public wg::bind {
public:
    static constexpr std::size_t inboundCapacity = 256;
    static constexpr int receiveBatch = 32;
    // Sends a batch of datagrams to one peer, in order; may wait (a relay write), which holds up the
    // engine's sender.
    using sendFunction = std::function<asio::awaitable<base::status>(
        const key& peer, std::span<const std::span<const std::uint8_t>> datagrams)>;

    relayBind(asio::any_io_executor executor, sendFunction send);
    ~relayBind() override;
    relayBind(const relayBind&) = delete;
    relayBind& operator=(const relayBind&) = delete;

    // Queues a copy of a datagram for the engine, or drops it when 256 are already waiting.
    void deliver(const key& src, std::span<const std::uint8_t> data);
    [[nodiscard]] std::size_t queued() const { return count_; }

    [[nodiscard]] int batchSize() const override { return receiveBatch; }
    base::status close() override;
    [[nodiscard]] base::result<wg::openResult> open(std::uint16_t port) override;
    [[nodiscard]] base::result<wg::endpointPtr> parseEndpoint(std::string_view text) override;
    [[nodiscard]] asio::awaitable<base::status> send(std::span<const std::span<const std::uint8_t>> bufs,
                                                     wg::endpointPtr ep) override;
    base::status setMark(std::uint32_t) override { return {}; }

private:
    struct opening;
    asio::awaitable<base::result<std::size_t>> receive(std::shared_ptr<opening> o,
                                                       std::span<const std::span<std::uint8_t>> pkts,
                                                       std::span<std::size_t> sizes, std::span<wg::endpointPtr> eps);

    asio::any_io_executor executor_;
    sendFunction send_;
    // The queue: a ring whose slots keep their buffers, so a steady flow allocates nothing.
    std::vector<inPacket> ring_;
    std::size_t head_ = 0, count_ = 0;
    std::shared_ptr<opening> open_;  // none before the first open() and after close()
    std::shared_ptr<relayEndpoint> lastFrom_;
};

}  // namespace corvane
