// A plain UDP transport: one dual-stack socket, endpoints are IP address and port.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include <array>
#include <memory>
#include <utility>

#include "wg/bind.h"

namespace wg {

class udpEndpoint final : public endpoint {
public:
    // IPv4-mapped IPv6 addresses are stored as plain IPv4.
    explicit udpEndpoint(asio::ip::udp::endpoint ep);
    void clearSrc() override {}
    [[nodiscard]] asio::ip::address dstIP() const override { return ep_.address(); }
    // Address bytes (4 or 16) then the port, big-endian.
    [[nodiscard]] std::vector<std::uint8_t> dstToBytes() const override;
    // "a.b.c.d:port" or "[v6]:port".
    [[nodiscard]] std::string dstToString() const override;
    [[nodiscard]] asio::ip::address srcIP() const override { return {}; }
    [[nodiscard]] std::string srcToString() const override { return {}; }
    [[nodiscard]] const asio::ip::udp::endpoint& address() const { return ep_; }

private:
    asio::ip::udp::endpoint ep_;
};

class udpBind final : public bind {
public:
    explicit udpBind(asio::any_io_executor executor);
    ~udpBind() override;

    [[nodiscard]] int batchSize() const override { return 1; }
    base::status close() override;
    // Binds [::]:port (IPv4 too) or, without IPv6, 0.0.0.0:port; port 0 picks a free one.
    [[nodiscard]] base::result<openResult> open(std::uint16_t port) override;
    // IP literals only: "a.b.c.d:port" or "[v6addr%scope]:port".
    [[nodiscard]] base::result<endpointPtr> parseEndpoint(std::string_view text) override;
    [[nodiscard]] asio::awaitable<base::status> send(std::span<const std::span<const std::uint8_t>> bufs,
                                                     endpointPtr ep) override;
    // Linux socket mark where available; elsewhere ignored.
    base::status setMark(std::uint32_t mark) override;

private:
    // The last few senders and their endpoint values, replaced in turn.
    struct endpointCache {
        std::array<std::pair<asio::ip::udp::endpoint, endpointPtr>, 8> entries;
        std::size_t next = 0;
        const endpointPtr& find(const asio::ip::udp::endpoint& from);
    };

    asio::any_io_executor executor_;
    std::shared_ptr<asio::ip::udp::socket> socket_;
    bool v6Socket_ = false;  // dual-stack: IPv4 destinations are written as mapped addresses
    std::uint32_t mark_ = 0;
};

}  // namespace wg
