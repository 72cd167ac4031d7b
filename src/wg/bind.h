// The packet transport the engine sends and receives datagrams through, and the endpoint values
// a transport defines. The engine runs on one Asio executor and calls every operation there.
//
// Contract:
// - open(port) starts a new opening and returns its receive functions (at least one) and the
//   port actually used. A transport is opened again only after close().
// - A receive function fills the first slots of its lists (pkts, sizes, eps; each list at least
//   batchSize() long) and returns how many it filled. A datagram longer than its buffer is cut
//   to the buffer's length. Once its opening is closed it returns closedError(), which ends the
//   engine's receive loop normally; any other error is logged and the loop goes on.
// - close() ends the current opening's receive functions; closing twice or before open() is a
//   no-op. It never fails.
// - send(bufs, ep) sends each datagram in order; the first failure ends the call with its error.
//   An endpoint of another transport gives wrongEndpointTypeError() before anything is sent,
//   also for an empty list.
// - parseEndpoint(text) turns a configured endpoint text into an endpoint of this transport.
// - setMark(mark) sets a socket mark where the platform has one; a transport may ignore it.
// - batchSize() is the most datagrams one receive call returns.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wg {

// The far end of a datagram, as a transport understands it. Values are immutable once shared.
class endpoint {
public:
    virtual ~endpoint() = default;
    // Forgets a cached local source address, if the transport keeps one.
    virtual void clearSrc() = 0;
    [[nodiscard]] virtual asio::ip::address dstIP() const = 0;
    // Bytes that identify the destination (also the source identity for cookies); a fresh copy.
    [[nodiscard]] virtual std::vector<std::uint8_t> dstToBytes() const = 0;
    [[nodiscard]] virtual std::string dstToString() const = 0;
    [[nodiscard]] virtual asio::ip::address srcIP() const = 0;
    [[nodiscard]] virtual std::string srcToString() const = 0;
};
using endpointPtr = std::shared_ptr<endpoint>;

// The error a receive function returns once its opening is closed.
[[nodiscard]] base::error closedError();
[[nodiscard]] bool isClosedError(const base::error& e);
// The error send() returns for an endpoint that belongs to another transport.
[[nodiscard]] base::error wrongEndpointTypeError();
[[nodiscard]] bool isWrongEndpointTypeError(const base::error& e);

using receiveFunction = std::function<asio::awaitable<base::result<std::size_t>>(
    std::span<const std::span<std::uint8_t>> pkts, std::span<std::size_t> sizes, std::span<endpointPtr> eps)>;

struct openResult {
    std::vector<receiveFunction> receivers;
    std::uint16_t port = 0;
};

class bind {
public:
    virtual ~bind() = default;
    [[nodiscard]] virtual int batchSize() const = 0;
    virtual base::status close() = 0;
    [[nodiscard]] virtual base::result<openResult> open(std::uint16_t port) = 0;
    [[nodiscard]] virtual base::result<endpointPtr> parseEndpoint(std::string_view text) = 0;
    [[nodiscard]] virtual asio::awaitable<base::status> send(std::span<const std::span<const std::uint8_t>> bufs,
                                                             endpointPtr ep) = 0;
    virtual base::status setMark(std::uint32_t mark) = 0;
};

}  // namespace wg
