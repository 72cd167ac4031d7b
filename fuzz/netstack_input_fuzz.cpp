// Fuzzes the whole input path: after a real handshake between two stack cores, arbitrary segments (built
// around the live sequence numbers so they often land in the window, with valid checksums) and raw packets
// go into one side in any order, with time moving on. Nothing may crash, and memory must stay bounded.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netstack/checksum.h"
#include "netstack/core.h"
#include "netstack/testing/memory_link.h"
#include "netstack/wire.h"

using namespace netstack;
using namespace netstack::testing;

namespace {

// A cursor over the input that never reads past its end: byte() then gives 0 and take() a shorter
// or empty span, so a truncated record still runs.
struct reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint8_t byte() { return n ? (--n, *p++) : 0; }
    std::uint16_t u16() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    std::span<const std::uint8_t> take(std::size_t k) {
        k = std::min(k, n);
        std::span<const std::uint8_t> s(p, k);
        p += k;
        n -= k;
        return s;
    }
};

}  // namespace

// The first byte of each record picks the action: 0-15 a raw packet, 16-199 a crafted segment,
// 200-219 time, 220-239 a read and 240-255 a write. The last two need the accepted connection.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    simulation sim({.delay = std::chrono::milliseconds(1)}, {.delay = std::chrono::milliseconds(1)});
    std::uint32_t lastSeq = 0;
    std::uint32_t lastAck = 0;
    std::uint16_t clientPort = 0;
    // The drop hook serves as a tap: it notes the numbers and port of the latest TCP segment from
    // a to b and returns false, so nothing is lost.
    sim.aToB().dropIf = [&](std::span<const std::uint8_t> packet) {
        if (auto ip = ipv6Packet::parse(packet); ip && ip->protocol == protocol::tcp) {
            if (auto seg = tcpSegment::parse(ip->payload)) {
                lastSeq = seg->seq;
                lastAck = seg->ack;
                clientPort = seg->sourcePort;
            }
        }
        return false;
    };
    auto listener = sim.b.listen(testAddress(2), 80);
    auto client = sim.a.connect(testAddress(2), 80, sim.now, std::nullopt);
    sim.runUntil([&] { return !(*listener)->acceptQueue.empty(); }, std::chrono::seconds(5));
    std::shared_ptr<connection> server;
    // Stays null if no handshake completes within five simulated seconds. The connection is
    // copied, not popped, so it also remains in the accept queue.
    if (!(*listener)->acceptQueue.empty()) server = (*listener)->acceptQueue.front();

    reader in{data, size};
    std::vector<std::uint8_t> packet(1500);
    std::vector<std::uint8_t> scratch(70000);
    int records = 0;
    // The cap of 200 records bounds the work one input can cause.
    while (in.n > 0 && records++ < 200) {
        std::uint8_t kind = in.byte();
        if (kind < 16) {
            // A raw packet of any shape.
            auto raw = in.take(in.u16() % 1400);
            sim.b.input(raw, sim.now);
        } else if (kind < 200) {
            // A TCP segment from the client's 4-tuple around the live sequence numbers.
            tcpSegment seg;
            seg.sourcePort = (kind & 1) ? clientPort : in.u16();
            seg.destinationPort = (kind & 2) ? 80 : in.u16();
            // A signed 16-bit step times 16, wrapping modulo 2^32: 0xffff is -1 and gives lastSeq
            // - 16. The reach is about 512 KiB either way.
            seg.seq = lastSeq + static_cast<std::uint32_t>(static_cast<std::int16_t>(in.u16())) * 16;
            seg.ack = lastAck + static_cast<std::uint32_t>(static_cast<std::int16_t>(in.u16())) * 16;
            seg.flags = in.byte() & 0x3f;
            seg.window = in.u16();
            // Rounded down to whole 4-byte words, at most the 40 bytes TCP allows: 39 gives 36.
            auto options = in.take(in.byte() % 41 / 4 * 4);
            auto payload = in.take(in.u16() % 1300);
            std::uint8_t* tcp = packet.data() + ipv6Header::length;
            std::size_t headerLength = seg.emitHeader(tcp);
            std::copy(options.begin(), options.end(), tcp + headerLength);
            headerLength += options.size();
            // The options were appended by hand, so the offset is rewritten. It counts 4-byte
            // words in the high nibble: 32 bytes give 8, stored as 0x80.
            tcp[tcpHeader::dataOffset] = static_cast<std::uint8_t>((headerLength / 4) << 4);
            std::copy(payload.begin(), payload.end(), tcp + headerLength);
            std::size_t tcpLength = headerLength + payload.size();
            emitIpv6Header(packet.data(), testAddress(1), testAddress(2), protocol::tcp,
                           static_cast<std::uint16_t>(tcpLength));
            auto sum = pseudoHeaderSum(testAddress(1), testAddress(2), protocol::tcp,
                                       static_cast<std::uint32_t>(tcpLength));
            // Summed last, since the checksum covers the options, offset and payload written
            // above.
            storeChecksum(tcp + tcpHeader::checksum,
                          checksumFinish(checksumAdd(sum, std::span<const std::uint8_t>(tcp, tcpLength))));
            sim.b.input(std::span(packet.data(), ipv6Header::length + tcpLength), sim.now);
        } else if (kind < 220) {
            sim.runFor(std::chrono::milliseconds(in.byte()) * 8);
        } else if (kind < 240 && server) {
            (void)server->read(scratch);
            sim.b.touch(server);
        } else if (server) {
            std::vector<std::uint8_t> bytes(in.u16() % 4096, 0x42);
            (void)server->write(bytes);
            // Only kind 255 ends the sending side; later records may still read or write.
            if (kind == 255) server->shutdownSend();
            sim.b.touch(server);
        }
        sim.b.flush(sim.now);
        // Checked after every record, so growth aborts at the record that crosses 64 MiB.
        if (sim.b.memoryUsed() > (64u << 20)) std::abort();
        if (sim.b.connectionCount() > 300) std::abort();
    }
    // Lets timers still pending after the last record fire.
    sim.runFor(std::chrono::seconds(2));
    return 0;
}
