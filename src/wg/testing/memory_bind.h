// An in-memory transport: binds registered on one hub reach each other by name, with a one-way
// delay on a clock the caller drives and hooks to drop, hold back, duplicate or inject datagrams.
// Used by the tests, the benchmarks and the fuzzers.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "wg/bind.h"
#include "wg/constants.h"

namespace wg::testing {

class memoryBind;

// A name on the hub. It may carry an address, to stand for a UDP endpoint (the name then plays the
// address and port); without one it is like an endpoint that names a peer by key.
class memoryEndpoint final : public endpoint {
public:
    explicit memoryEndpoint(std::string name, asio::ip::address address = {})
        : name_(std::move(name)), address_(address) {}
    void clearSrc() override {}
    [[nodiscard]] asio::ip::address dstIP() const override { return address_; }
    [[nodiscard]] std::vector<std::uint8_t> dstToBytes() const override { return {name_.begin(), name_.end()}; }
    [[nodiscard]] std::string dstToString() const override { return name_; }
    [[nodiscard]] asio::ip::address srcIP() const override { return {}; }
    [[nodiscard]] std::string srcToString() const override { return {}; }
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    std::string name_;
    asio::ip::address address_;
};

// Names to binds; a datagram sent to an unknown or closed name is lost, like UDP. A name may be
// entered twice, for a bind reachable at two addresses.
class memoryHub {
public:
    std::map<std::string, memoryBind*> binds;
    // One-way delay of every datagram, measured on `clock`; zero delivers at once.
    duration latency{};
    std::function<timePoint()> clock;

    // Hands a datagram to the bind named `to`, now or once the delay has passed.
    void carry(std::vector<std::uint8_t> datagram, const std::string& to, const std::string& from);
    // Delivers every delayed datagram that is due by the clock, in the order sent.
    void deliverDue();
    // When the next delayed datagram is due.
    [[nodiscard]] std::optional<timePoint> nextDue() const;

private:
    struct flight {
        timePoint due;
        std::vector<std::uint8_t> datagram;
        std::string to, from;
    };
    std::deque<flight> inFlight_;
};

class memoryBind final : public bind {
public:
    // A receive call hands over up to `batch` datagrams.
    memoryBind(asio::any_io_executor executor, memoryHub& hub, std::string name, int batch = 1);
    ~memoryBind() override;

    [[nodiscard]] int batchSize() const override { return batch_; }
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
    int batch_;
    std::deque<std::pair<std::vector<std::uint8_t>, std::string>> inbound_;
    std::shared_ptr<opening> open_;
    std::shared_ptr<asio::steady_timer> wake_;
    bool holding_ = false;
    asio::steady_timer gate_;
};

}  // namespace wg::testing
