// Shared pieces of the two-stack simulation tests: connection set-up and a checked bulk transfer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "netstack/core.h"
#include "netstack/testing/memory_link.h"

namespace netstack::testing {

// The byte at a stream offset: a pattern that catches reordering, duplication and loss of any byte.
inline std::uint8_t patternByte(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset * 2654435761u) >> 13 ^ (offset >> 8));
}

struct connectedPair {
    std::shared_ptr<connection> client;  // on a (fd00::1)
    std::shared_ptr<connection> server;  // on b (fd00::2)
};

// Dials from a to b's listener (made here unless given) and waits for both ends.
inline connectedPair connectPair(simulation& sim, std::uint16_t port = 80,
                                 duration limit = std::chrono::seconds(30),
                                 std::shared_ptr<listenSocket> existing = nullptr) {
    auto listener = existing;
    if (!listener) {
        auto made = sim.b.listen(testAddress(2), port);
        EXPECT_TRUE(made.has_value());
        if (!made) return {};
        listener = *made;
    }
    auto client = sim.a.connect(testAddress(2), port, sim.now, std::nullopt);
    EXPECT_TRUE(client.has_value());
    if (!client) return {};
    bool ok = sim.runUntil(
        [&] { return (*client)->state() == tcpState::established && !listener->acceptQueue.empty(); }, limit);
    EXPECT_TRUE(ok) << "handshake did not complete, client in " << stateName((*client)->state());
    connectedPair pair{*client, nullptr};
    if (ok) {
        pair.server = listener->acceptQueue.front();
        listener->acceptQueue.pop_front();
    }
    return pair;
}

// Moves `total` bytes from one side to the other, checking every byte; optionally closes the sending side
// at the end. Returns the virtual time it took, or nullopt if it did not finish within the limit.
struct transfer {
    simulation& sim;
    core& senderCore;
    core& receiverCore;
    std::shared_ptr<connection> sender;
    std::shared_ptr<connection> receiver;
    std::uint64_t total;
    bool shutdownAtEnd = true;
    std::uint64_t written = 0;
    std::uint64_t received = 0;
    bool corrupt = false;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(256 * 1024);

    bool pump() {
        while (written < total) {
            std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - written));
            std::size_t space = std::min(chunk, sender->writeSpace());
            if (space == 0) break;
            for (std::size_t i = 0; i < space; ++i) buffer[i] = patternByte(written + i);
            std::size_t n = sender->write(std::span(buffer.data(), space));
            written += n;
            senderCore.touch(sender);
            if (n < space) break;
        }
        if (written == total && shutdownAtEnd) {
            sender->shutdownSend();
            senderCore.touch(sender);
        }
        for (;;) {
            std::size_t n = receiver->read(buffer);
            if (n == 0) break;
            for (std::size_t i = 0; i < n; ++i) {
                if (buffer[i] != patternByte(received + i)) corrupt = true;
            }
            received += n;
            receiverCore.touch(receiver);
        }
        return received == total && (!shutdownAtEnd || receiver->atEof());
    }
};

}  // namespace netstack::testing
