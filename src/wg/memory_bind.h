// An in-memory transport for tests: binds registered on one hub reach each other by name, with
// hooks to drop, hold back, duplicate or inject datagrams.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "wg/bind.h"

namespace wg {

class memoryBind;

class memoryEndpoint final : public endpoint {
public:
    explicit memoryEndpoint(std::string name) : name_(std::move(name)) {}
    void clearSrc() override {}
    [[nodiscard]] asio::ip::address dstIP() const override { return {}; }
    [[nodiscard]] std::vector<std::uint8_t> dstToBytes() const override { return {name_.begin(), name_.end()}; }
    [[nodiscard]] std::string dstToString() const override { return name_; }
    [[nodiscard]] asio::ip::address srcIP() const override { return {}; }
    [[nodiscard]] std::string srcToString() const override { return {}; }
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    std::string name_;
};

// Names to binds; a datagram sent to an unknown or closed name is lost, like UDP.
class memoryHub {
public:
    std::map<std::string, memoryBind*> binds;
};

class memoryBind final : public bind {
public:
    memoryBind(asio::any_io_executor executor, memoryHub& hub, std::string name);
    ~memoryBind() override;

    [[nodiscard]] int batchSize() const override { return 1; }
    base::status close() override;
    [[nodiscard]] base::result<openResult> open(std::uint16_t port) override;
    // Any non-empty text names a bind on the hub.
    [[nodiscard]] base::result<endpointPtr> parseEndpoint(std::string_view text) override;
    [[nodiscard]] asio::awaitable<base::status> send(std::span<const std::span<const std::uint8_t>> bufs,
                                                     endpointPtr ep) override;
    base::status setMark(std::uint32_t) override { return {}; }

    // Puts a datagram into this bind's inbound queue as if it came from `from`.
    void inject(std::vector<std::uint8_t> datagram, const std::string& from);
    // While held, send() waits before taking anything, like a transport whose peer reads slowly.
    void holdSends(bool hold);

    // Called for every datagram this bind sends; return false to drop it. Tests may also keep it.
    std::function<bool(const std::vector<std::uint8_t>& datagram, const std::string& to)> onSend;
    // Every datagram sent, in order, for replays (unless keepSent is off).
    std::vector<std::vector<std::uint8_t>> sent;
    bool keepSent = true;
    // Discards every datagram at once (for benchmarks of the sending side).
    bool dropAll = false;
    [[nodiscard]] bool isOpen() const { return open_ != nullptr; }

private:
    struct opening {
        bool closed = false;
    };
    asio::any_io_executor executor_;
    memoryHub& hub_;
    std::string name_;
    std::deque<std::pair<std::vector<std::uint8_t>, std::string>> inbound_;
    std::shared_ptr<opening> open_;
    std::shared_ptr<asio::steady_timer> wake_;
    bool holding_ = false;
    asio::steady_timer gate_;
};

}  // namespace wg
