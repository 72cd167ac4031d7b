// The stack core as a whole: answers for closed ports, echo replies, bounded listen queues under a SYN
// flood, listener close, many short connections, and tail-loss repair without a timeout.
#include <gtest/gtest.h>

#include "netstack/checksum.h"
#include "netstack/wire.h"
#include "sim_helpers.h"

namespace netstack::testing {
namespace {

using namespace std::chrono_literals;

// Keeps its own copy of each packet a core emits, so a test can inspect the bytes after the output
// call has returned. The callback installed by attach holds a pointer to this object, so it must
// not be moved or destroyed while the core may still emit.
struct captured {
    std::vector<std::vector<std::uint8_t>> packets;
    void attach(core& e) {
        e.setOutput(eachPacket([this](std::span<const std::uint8_t> p) { packets.emplace_back(p.begin(), p.end()); }));
    }
};

// Builds a whole IPv6 packet around a segment, so that tests can feed a core by hand without a
// peer. The checksum is stored last because it covers the emitted header, the payload and both
// addresses; changing any of them afterwards would make the core drop the packet.
std::vector<std::uint8_t> tcpPacket(const tcpSegment& seg, const ipv6Address& from, const ipv6Address& to) {
    std::vector<std::uint8_t> packet(ipv6Header::length + seg.headerLength() + seg.payload.size());
    std::uint8_t* tcp = packet.data() + ipv6Header::length;
    std::size_t headerLength = seg.emitHeader(tcp);
    std::copy(seg.payload.begin(), seg.payload.end(), tcp + headerLength);
    // The length has to fit 16 bits, so header and payload together may not exceed 65535 bytes.
    auto tcpLength = static_cast<std::uint16_t>(packet.size() - ipv6Header::length);
    emitIpv6Header(packet.data(), from, to, protocol::tcp, tcpLength);
    storeChecksum(tcp + tcpHeader::checksum,
                  upperLayerChecksum(from, to, protocol::tcp, std::span(tcp, tcpLength)));
    return packet;
}

// Verifies the checksum before parsing, so every answer a test reads through here is also checked
// as it would appear on the wire.
tcpSegment parseTcp(const std::vector<std::uint8_t>& packet) {
    auto ip = ipv6Packet::parse(packet);
    EXPECT_TRUE(ip.has_value());
    EXPECT_TRUE(verifyTcpChecksum(*ip));
    return *tcpSegment::parse(ip->payload);
}

// The core under test owns testAddress(2); the tests using these options pose as testAddress(1)
// and build their packets by hand.
coreOptions testOptions() {
    coreOptions o;
    o.addresses = {testAddress(2)};
    o.seed = 3;
    return o;
}

TEST(core, closedPortAnswersWithResetBuiltFromTheSegment) {
    core c(testOptions());
    captured out;
    out.attach(c);
    timePoint now{};
    tcpSegment syn;
    syn.sourcePort = 40000;
    syn.destinationPort = 81;
    syn.seq = 1000;
    syn.flags = tcpFlag::syn;
    c.input(tcpPacket(syn, testAddress(1), testAddress(2)), now);
    c.flush(now);  // answers leave with the batch
    ASSERT_EQ(out.packets.size(), 1u);
    auto rst = parseTcp(out.packets[0]);
    EXPECT_EQ(rst.flags, tcpFlag::rst | tcpFlag::ack);
    EXPECT_EQ(rst.seq, 0u);
    // The SYN carried no acknowledgment, so the reset has sequence 0 and acknowledges the SYN
    // itself, which takes up one sequence number: 1000 + 1 = 1001.
    EXPECT_EQ(rst.ack, 1001u);
    // An ACK gets a RST carrying its acknowledgment number; a RST gets nothing.
    tcpSegment ack = syn;
    ack.flags = tcpFlag::ack;
    ack.ack = 777;
    c.input(tcpPacket(ack, testAddress(1), testAddress(2)), now);
    c.flush(now);
    ASSERT_EQ(out.packets.size(), 2u);
    rst = parseTcp(out.packets[1]);
    EXPECT_EQ(rst.flags, tcpFlag::rst);
    EXPECT_EQ(rst.seq, 777u);
    // Answering a reset with a reset could set two hosts bouncing them for ever, so the packet
    // count has to stay at 2.
    ack.flags = tcpFlag::rst;
    c.input(tcpPacket(ack, testAddress(1), testAddress(2)), now);
    c.flush(now);
    EXPECT_EQ(out.packets.size(), 2u);
    // A corrupted segment is dropped silently and counted.
    auto bad = tcpPacket(syn, testAddress(1), testAddress(2));
    // The SYN has no payload, so the last byte belongs to the TCP header. The IPv6 header stays
    // intact, and it is the TCP checksum that fails. Inverting one byte always changes the sum.
    bad.back() ^= 0xff;
    c.input(bad, now);
    c.flush(now);
    EXPECT_EQ(out.packets.size(), 2u);
    EXPECT_EQ(c.stats().badChecksum, 1u);
}

TEST(core, echoRequestGetsAReplyWithTheSameData) {
    core c(testOptions());
    captured out;
    out.attach(c);
    std::vector<std::uint8_t> data = {'h', 'i', '!'};
    icmpv6Echo request{icmpv6Type::echoRequest, 0x4242, 9, data};
    std::vector<std::uint8_t> packet(ipv6Header::length + icmpv6Echo::headerLength + data.size());
    // The addresses are passed in because the ICMPv6 checksum covers them along with the message.
    request.emit(packet.data() + ipv6Header::length, testAddress(1), testAddress(2));
    emitIpv6Header(packet.data(), testAddress(1), testAddress(2), protocol::icmpv6,
                   static_cast<std::uint16_t>(packet.size() - ipv6Header::length));
    c.input(packet, timePoint{} + 1s);
    c.flush(timePoint{} + 1s);
    ASSERT_EQ(out.packets.size(), 1u);
    auto ip = ipv6Packet::parse(out.packets[0]);
    ASSERT_TRUE(ip.has_value());
    // The reply must come from the address that was pinged, with source and destination swapped.
    EXPECT_EQ(ip->source, testAddress(2));
    EXPECT_EQ(ip->destination, testAddress(1));
    auto reply = icmpv6Echo::parse(*ip);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, icmpv6Type::echoReply);
    EXPECT_EQ(reply->identifier, 0x4242);
    EXPECT_EQ(reply->sequence, 9);
    EXPECT_EQ(std::vector<std::uint8_t>(reply->data.begin(), reply->data.end()), data);
}

TEST(core, aFullOutputDefersEverythingUntilResumed) {
    simulation sim({.delay = 10ms}, {.delay = 10ms});
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    transfer t{sim, sim.a, sim.b, pair.client, pair.server, 10'000'000};
    // The transfer must still be under way after 100 ms, so that data is in flight when the output
    // starts to refuse. A finished transfer would leave nothing to defer.
    ASSERT_FALSE(sim.runUntil([&] { return t.pump(); }, 100ms));
    // The device takes one more batch (which the path then loses) and says it is full: nothing may
    // follow, not even the retransmissions that the timeout calls for, however long it stays full.
    int handOvers = 0;
    sim.a.setOutput([&](std::span<const std::span<const std::uint8_t>>) {
        ++handOvers;
        return false;
    });
    ASSERT_FALSE(sim.runUntil([&] { return t.pump(); }, 5s));
    // A second call would mean the core had offered packets again without waiting for
    // resumeOutput.
    EXPECT_EQ(handOvers, 1);
    EXPECT_TRUE(sim.a.outputBlocked());
    EXPECT_GE(pair.client->stats().retransmissionTimeouts, 1u);  // timers kept running meanwhile
    // The working output goes in before the resume, so that whatever the resume releases reaches
    // the path and not the refusing callback.
    sim.a.setOutput(eachPacket([&](std::span<const std::uint8_t> p) { sim.aToB().send(p, sim.now); }));
    sim.a.resumeOutput();
    ASSERT_TRUE(sim.runUntil([&] { return t.pump(); }, 60s)) << "received " << t.received;
    EXPECT_FALSE(t.corrupt);
}

TEST(core, synFloodStaysBoundedAndARealDialLaterSucceeds) {
    simulation sim({.delay = 1ms}, {.delay = 1ms});
    auto listener = sim.b.listen(testAddress(2), 80);
    ASSERT_TRUE(listener.has_value());
    // SYN-ACKs to the flood's made-up ports vanish into nothing: the flood never completes.
    for (std::uint32_t i = 0; i < 10000; ++i) {
        tcpSegment syn;
        // Ports run from 1024 to 11023 without wrapping, so each SYN has a four-tuple of its own
        // and counts as a new connection attempt, not as a retransmission of an earlier one.
        syn.sourcePort = static_cast<std::uint16_t>(1024 + i);
        syn.destinationPort = 80;
        syn.seq = i * 7919;
        syn.flags = tcpFlag::syn;
        // The simulated clock stands still throughout the loop, so no half-open entry can expire
        // and make room for a later SYN.
        sim.b.input(tcpPacket(syn, testAddress(9), testAddress(2)), sim.now);
    }
    sim.b.flush(sim.now);
    // The queue must be exactly full: fewer entries would mean that SYNs were refused too early,
    // more that the limit does not hold.
    EXPECT_EQ((*listener)->halfOpen, sim.b.options().synQueueLimit);
    EXPECT_GE(sim.b.stats().synsDropped, 10000u - sim.b.options().synQueueLimit);
    EXPECT_LT(sim.b.memoryUsed(), 2u << 20);
    sim.runFor(70s);  // half-open entries expire after their SYN-ACK retries
    EXPECT_EQ((*listener)->halfOpen, 0u);
    // Dials through the listener that was flooded, which shows that its queue slots can be used
    // again.
    auto pair = connectPair(sim, 80, 30s, *listener);
    EXPECT_TRUE(pair.server);
}

TEST(core, closingAListenerResetsConnectionsNotYetAccepted) {
    simulation sim({.delay = 1ms}, {.delay = 1ms});
    auto listener = sim.b.listen(testAddress(2), 80);
    auto client = *sim.a.connect(testAddress(2), 80, sim.now, std::nullopt);
    // The connection is complete but stays in the accept queue, which is the state this test
    // needs: no application owns the server end when the listener closes.
    ASSERT_TRUE(sim.runUntil([&] { return !(*listener)->acceptQueue.empty(); }, 5s));
    sim.b.closeListener(**listener);
    ASSERT_TRUE(sim.runUntil([&] { return client->state() == tcpState::closed; }, 5s));
    EXPECT_EQ(client->error(), std::errc::connection_reset);
    EXPECT_EQ(sim.b.listen(testAddress(2), 80).has_value(), true);  // the port is free again
}

TEST(core, manyShortConnectionsKeepMemoryFlat) {
    simulation sim({.delay = 1ms}, {.delay = 1ms});
    auto listener = sim.b.listen(testAddress(2), 80);
    std::vector<std::uint8_t> byte = {1};
    for (int i = 0; i < 2000; ++i) {
        auto client = *sim.a.connect(testAddress(2), 80, sim.now, std::nullopt);
        ASSERT_TRUE(sim.runUntil([&] { return !(*listener)->acceptQueue.empty(); }, 5s)) << i;
        auto server = (*listener)->acceptQueue.front();
        (*listener)->acceptQueue.pop_front();
        client->write(byte);
        client->close(sim.now);
        sim.a.touch(client);
        // The FIN comes after the byte in sequence, so once the server is in closeWait the byte
        // has arrived too.
        ASSERT_TRUE(sim.runUntil([&] { return server->state() == tcpState::closeWait; }, 5s)) << i;
        std::vector<std::uint8_t> buffer(4);
        // Reading the byte before closing matters: closing with unread data resets the connection,
        // and the check below expects that no reset was sent.
        server->read(buffer);
        server->close(sim.now);
        sim.b.touch(server);
        // The server closes second, so it reaches closed as soon as its FIN is acknowledged,
        // without passing through TIME-WAIT.
        ASSERT_TRUE(sim.runUntil([&] { return server->state() == tcpState::closed; }, 5s)) << i;
    }
    // The active closer holds small TIME-WAIT records only; the passive side holds nothing.
    EXPECT_EQ(sim.b.connectionCount(), 0u);
    EXPECT_LE(sim.a.connectionCount(), 2000u);
    // Allows 2 KiB for each connection on average, 4,096,000 bytes in all. Full-sized buffers kept
    // by closed connections would break this.
    EXPECT_LT(sim.a.memoryUsed(), 2000u * 2048);
    EXPECT_EQ(sim.b.stats().resetsSent, 0u);
    sim.runFor(61s);
    EXPECT_EQ(sim.a.connectionCount(), 0u);
}

TEST(core, aPeerThatNeverReadsCostsOnlyTheInitialBuffers) {
    simulation sim({.delay = 5ms}, {.delay = 5ms});
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    std::vector<std::uint8_t> chunk(1 << 20, 5);
    std::uint64_t written = 0;
    // The predicate never returns true, so the simulation runs for the whole 120 s while the
    // writer keeps offering data. write reports how much it accepted, and only that is added up.
    sim.runUntil(
        [&] {
            written += pair.client->write(chunk);
            sim.a.touch(pair.client);
            return false;
        },
        120s);
    // The reader's window closed at its initial buffer; the writer's queue stopped at its own.
    EXPECT_LE(pair.server->readable(), tcpDefaults::receiveBufferInitial);
    // The window is advertised in units of 1 << receiveWindowScale bytes, so a remainder smaller
    // than one unit cannot be offered and may stay unfilled.
    EXPECT_GT(pair.server->readable(),
              tcpDefaults::receiveBufferInitial - (std::size_t{1} << tcpDefaults::receiveWindowScale));  // one unit
    // Accepted data is either in the reader's buffer or queued at the writer; the last 64 KiB are
    // slack on top of those two limits.
    EXPECT_LE(written, tcpDefaults::receiveBufferInitial + tcpDefaults::notSentLowWater + 64 * 1024);
    EXPECT_LT(sim.a.memoryUsed() + sim.b.memoryUsed(), 1u << 20);
    EXPECT_EQ(pair.client->state(), tcpState::established) << "zero-window probes keep the connection alive";
}

TEST(core, bufferGrowthStopsAtTheSharedBudget) {
    connectionConfig tcp;
    tcp.budget = std::make_shared<bufferBudget>();
    // Both hosts get this same configuration, so the 2 MiB cover the send and receive buffers of
    // both connections at both ends.
    tcp.budget->limit = 2 << 20;
    simulation sim({.delay = 50ms}, {.delay = 50ms}, congestionControl::bbr, 1, tcp);
    auto first = connectPair(sim, 80);
    auto second = connectPair(sim, 81);
    ASSERT_TRUE(first.server && second.server);
    transfer one{sim, sim.a, sim.b, first.client, first.server, 20'000'000};
    transfer two{sim, sim.a, sim.b, second.client, second.server, 20'000'000};
    std::size_t peak = 0;
    ASSERT_TRUE(sim.runUntil(
        [&] {
            peak = std::max(peak, tcp.budget->used);
            // The single & is deliberate: && would skip two.pump() until the first transfer had
            // finished, and the connections would no longer compete for the budget.
            return one.pump() & two.pump();
        },
        300s));
    EXPECT_LE(peak, std::size_t{2} << 20);
    // Shows that the buffers did grow beyond their initial size; without this, a stack that never
    // grows them would pass the limit check as well.
    EXPECT_GT(first.server->receiveBufferSize() + second.server->receiveBufferSize(),
              2 * tcpDefaults::receiveBufferInitial);
    // One budget is charged by both cores, so it must match the sum of their memory and not either
    // one alone.
    EXPECT_EQ(tcp.budget->used, sim.a.memoryUsed() + sim.b.memoryUsed());
}

TEST(core, timeWaitRecordsAreCappedAndTheEvictedOnesFreed) {
    coreOptions a;
    a.addresses = {testAddress(1)};
    a.seed = 1;
    a.timeWaitLimit = 10;
    simulation sim({.delay = 1ms}, {.delay = 1ms});
    core capped(a);
    capped.setOutput(eachPacket([&](std::span<const std::uint8_t> p) { sim.aToB().send(p, sim.now); }));
    // sim.a is silenced so that it cannot put packets of its own on the path that the capped core
    // now uses.
    sim.a.setOutput(eachPacket([](std::span<const std::uint8_t>) {}));
    // Route b's answers to the capped core instead of sim.a.
    sim.b.setOutput(eachPacket([&](std::span<const std::uint8_t> p) { capped.input(p, sim.now); }));
    auto listener = sim.b.listen(testAddress(2), 80);
    // Weak pointers let the test see when a connection is really freed; shared ones would keep all
    // 30 alive by themselves.
    std::vector<std::weak_ptr<connection>> clients;
    for (int i = 0; i < 30; ++i) {
        auto client = *capped.connect(testAddress(2), 80, sim.now, std::nullopt);
        clients.push_back(client);
        // The simulation does not drive the capped core, so each wait has to flush it by hand, or
        // its packets would never leave.
        ASSERT_TRUE(sim.runUntil([&] { capped.flush(sim.now); return !(*listener)->acceptQueue.empty(); }, 5s));
        auto server = (*listener)->acceptQueue.front();
        (*listener)->acceptQueue.pop_front();
        client->close(sim.now);
        capped.touch(client);
        ASSERT_TRUE(sim.runUntil([&] { capped.flush(sim.now); return server->state() == tcpState::closeWait; }, 5s));
        server->close(sim.now);
        sim.b.touch(server);
        ASSERT_TRUE(sim.runUntil([&] { capped.flush(sim.now); return client->state() == tcpState::timeWait; }, 5s));
        capped.flush(sim.now);
    }
    EXPECT_LE(capped.connectionCount(), 10u);
    auto alive = std::count_if(clients.begin(), clients.end(), [](const auto& c) { return !c.expired(); });
    EXPECT_LE(alive, 10) << "an evicted record must not live on until its timer";
}

TEST(core, aFourTupleInTimeWaitIsReusedAtOnce) {
    // The server closes first and keeps TIME-WAIT; the client dials again from the same port a moment later.
    simulation sim({.delay = 1ms}, {.delay = 1ms});
    auto listener = sim.b.listen(testAddress(2), 80);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        // The fixed source port 40000 gives every round the same four-tuple, so from the second
        // round on the SYN meets the server's TIME-WAIT record from the round before.
        auto dialled = sim.a.connect(testAddress(2), 80, sim.now, std::nullopt, {}, 40000);
        ASSERT_TRUE(dialled.has_value());
        auto client = *dialled;
        // The short limit is the point of the test: a server that made the client wait out
        // TIME-WAIT would miss it.
        ASSERT_TRUE(sim.runUntil([&] { return !(*listener)->acceptQueue.empty(); }, 500ms))
            << "the SYN was not taken, client in " << stateName(client->state());
        auto server = (*listener)->acceptQueue.front();
        (*listener)->acceptQueue.pop_front();
        server->close(sim.now);
        sim.b.touch(server);
        ASSERT_TRUE(sim.runUntil([&] { return client->atEof(); }, 5s));
        client->close(sim.now);
        sim.a.touch(client);
        // The client must be fully closed before the next round can dial from port 40000 again. As
        // the second to close it keeps no TIME-WAIT record.
        ASSERT_TRUE(sim.runUntil([&] { return client->state() == tcpState::closed; }, 5s));
        ASSERT_EQ(server->state(), tcpState::timeWait);
        // The pause grows from 37 ms to 296 ms, so the redial is tried at varying distances from
        // the previous close.
        sim.runFor(std::chrono::milliseconds(37 * (round + 1)));
    }
}

TEST(core, tenThousandConnectionsStayWithinTheMemoryBudget) {
    // Every byte a connection holds counts: 10,000 idle ones after a short exchange each, then the same
    // 10,000 closed (TIME-WAIT records on the closing side).
    simulation sim({.delay = 1ms}, {.delay = 1ms});
    auto listener = sim.b.listen(testAddress(2), 80);
    std::vector<std::shared_ptr<connection>> clients;
    std::vector<std::shared_ptr<connection>> servers;
    std::vector<std::uint8_t> message(100, 9);
    std::vector<std::uint8_t> buffer(200);
    while (clients.size() < 10'000) {
        std::vector<std::shared_ptr<connection>> batch;
        for (int i = 0; i < 100; ++i) batch.push_back(*sim.a.connect(testAddress(2), 80, sim.now, std::nullopt));
        std::size_t accepted = 0;
        ASSERT_TRUE(sim.runUntil(
            [&] {
                while (!(*listener)->acceptQueue.empty()) {
                    servers.push_back((*listener)->acceptQueue.front());
                    (*listener)->acceptQueue.pop_front();
                    ++accepted;
                }
                return accepted == batch.size();
            },
            10s));
        for (auto& c : batch) {
            c->write(message);
            sim.a.touch(c);
        }
        sim.runFor(20ms);
        // Exactly one batch was accepted in this round, so the last batch.size() servers are its
        // peers; the earlier connections stay idle.
        for (auto it = servers.end() - static_cast<std::ptrdiff_t>(batch.size()); it != servers.end(); ++it) {
            EXPECT_EQ((*it)->read(buffer), message.size());
            (*it)->write(message);
            sim.b.touch(*it);
        }
        sim.runFor(20ms);
        for (auto& c : batch) {
            EXPECT_EQ(c->read(buffer), message.size());
            sim.a.touch(c);
            clients.push_back(c);
        }
    }
    sim.runFor(5s);
    std::size_t limit = sim.a.options().memoryBudget;
    EXPECT_LE(sim.a.memoryUsed(), limit);
    EXPECT_LE(sim.b.memoryUsed(), limit);
    // The budget must agree with the memory in use at every stage, here with live connections,
    // later with TIME-WAIT records and finally at zero. A charge that is not returned shows up as
    // a difference.
    EXPECT_EQ(sim.a.options().tcp.budget->used, sim.a.memoryUsed());
    // All clients close a second before the servers do, which places every TIME-WAIT record on
    // sim.a.
    for (auto& c : clients) {
        c->close(sim.now);
        sim.a.touch(c);
    }
    sim.runFor(1s);
    for (auto& c : servers) {
        c->close(sim.now);
        sim.b.touch(c);
    }
    sim.runFor(5s);
    EXPECT_EQ(sim.b.connectionCount(), 0u);
    EXPECT_EQ(sim.a.connectionCount(), 10'000u);
    EXPECT_LE(sim.a.memoryUsed(), limit);
    EXPECT_EQ(sim.a.options().tcp.budget->used, sim.a.memoryUsed());
    // Drops the test's own references, so that from here on nothing but the cores can keep a
    // connection alive.
    clients.clear();
    servers.clear();
    sim.runFor(61s);
    EXPECT_EQ(sim.a.connectionCount(), 0u);
    EXPECT_EQ(sim.a.options().tcp.budget->used, 0u);
}

TEST(core, lostTailSegmentIsRepairedByAProbeNotATimeout) {
    simulation sim({.delay = 25ms}, {.delay = 25ms});
    auto pair = connectPair(sim);
    ASSERT_TRUE(pair.server);
    // Warm up so the RTT estimate is known, then write a burst whose last segment is lost once.
    transfer warm{sim, sim.a, sim.b, pair.client, pair.server, 200'000, false};
    ASSERT_TRUE(sim.runUntil([&] { return warm.pump(); }, 30s));
    sim.runFor(1s);
    // Twenty full segments of 1208 data bytes each, 24,160 bytes in total.
    const std::size_t burst = 20 * 1208;
    auto start = sim.now;
    bool dropped = false;
    std::size_t dataSeen = 0;
    // Finds the tail by counting data bytes: the packet that brings the total to exactly 24,160 is
    // the last of the burst. Pure ACKs are not counted. A resent tail raises the total to 25,368
    // and passes, so the loss happens only once.
    sim.aToB().dropIf = [&](std::span<const std::uint8_t> p) {
        auto ip = ipv6Packet::parse(p);
        auto seg = tcpSegment::parse(ip->payload);
        if (seg->payload.empty()) return false;
        dataSeen += seg->payload.size();
        if (!dropped && dataSeen == burst) {
            dropped = true;
            return true;
        }
        return false;
    };
    std::vector<std::uint8_t> data(burst, 7);
    ASSERT_EQ(pair.client->write(data), burst);
    sim.a.touch(pair.client);
    std::size_t got = 0;
    std::vector<std::uint8_t> buffer(65536);
    ASSERT_TRUE(sim.runUntil([&] { got += pair.server->read(buffer); return got == burst; }, 5s));
    EXPECT_TRUE(dropped);
    EXPECT_EQ(pair.client->stats().retransmissionTimeouts, 0u);
    EXPECT_GE(pair.client->stats().tailLossProbes, 1u);
    // The probe goes two smoothed RTTs (plus the peer's delayed-ACK allowance, with one segment left in
    // flight) after the tail left and repairs it half a round trip later; a timeout would need at least
    // SRTT + 200 ms after the last ACK.
    EXPECT_LE(sim.now - start, 2 * pair.client->srtt() + 40ms + 30ms)
        << "srtt " << std::chrono::duration<double, std::milli>(pair.client->srtt()).count() << " ms";
}

}  // namespace
}  // namespace netstack::testing
