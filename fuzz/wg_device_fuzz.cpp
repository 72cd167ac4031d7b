// Feeds arbitrary datagrams and configuration text to a device that has a key and one peer.
// The first byte picks the path: even bytes are datagrams, odd bytes configuration text.
#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "wg/device.h"
#include "wg/testing/memory_bind.h"

namespace {

struct nullTun : wg::tunInterface {
    void deliver(std::span<const std::uint8_t>) override {}
};

struct world {
    asio::io_context io;
    wg::testing::memoryHub hub;
    nullTun tun;
    wg::testing::memoryBind bind{io.get_executor(), hub, "self"};
    std::unique_ptr<wg::device> dev;
    std::shared_ptr<wg::endpoint> from = std::make_shared<wg::testing::memoryEndpoint>("peer");

    world() { reset(); }
    void reset() {
        dev = std::make_unique<wg::device>(io.get_executor(), tun, bind, wg::logger(wg::logger::silent));
        (void)dev->set(
            "private_key=e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a\n"
            "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
            "endpoint=peer\nallowed_ip=fd00::2/128\nallowed_ip=10.0.0.0/8\n");
        (void)dev->up();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static world w;
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        std::vector<std::uint8_t> datagram(data + 1, data + size);
        w.dev->receiveDatagram(datagram, w.from);
        // The same bytes as outbound packets: whole, and split in two as one batch.
        std::span<const std::uint8_t> bytes(data + 1, size - 1);
        w.dev->sendPacket(bytes);
        std::span<const std::uint8_t> halves[] = {bytes.first(bytes.size() / 2), bytes.subspan(bytes.size() / 2)};
        (void)w.dev->sendPackets(halves);
    } else {
        (void)w.dev->set(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
        (void)w.dev->get();
        if (w.dev->peerCount() > 64) w.reset();  // keeps memory bounded across runs
    }
    w.io.restart();
    w.io.poll();
    w.bind.sent.clear();
    return 0;
}
