// Goodput of one connection between two stack cores in one process over a zero-delay in-memory link, on one
// core, with no crypto: the sender's packets go straight into the receiver's input and back.
#include <benchmark/benchmark.h>

#include <vector>

#include <asio/experimental/as_tuple.hpp>

#include "netstack/core.h"
#include "netstack/stack.h"
#include "netstack/testing/memory_link.h"
#include "netstack/tnet.h"

namespace {

using namespace netstack;

void transferBulk(benchmark::State& state, congestionControl congestion) {
    const std::size_t total = 256u << 20;
    coreOptions oa;
    oa.addresses = {testing::testAddress(1)};
    oa.congestion = congestion;
    coreOptions ob = oa;
    ob.addresses = {testing::testAddress(2)};
    std::vector<std::uint8_t> chunk(256 * 1024, 0x33);
    std::vector<std::uint8_t> sink(256 * 1024);
    std::uint64_t moved = 0;
    for (auto _ : state) {
        core a(oa);
        core b(ob);
        timePoint now = clock::now();
        a.setOutput(testing::eachPacket([&](std::span<const std::uint8_t> p) { b.input(p, now); }));
        b.setOutput(testing::eachPacket([&](std::span<const std::uint8_t> p) { a.input(p, now); }));
        auto listener = b.listen(testing::testAddress(2), 5001);
        auto client = *a.connect(testing::testAddress(2), 5001, now, std::nullopt);
        std::shared_ptr<connection> server;
        std::size_t written = 0;
        std::size_t received = 0;
        while (received < total) {
            now = clock::now();
            if (!server && !(*listener)->acceptQueue.empty()) server = (*listener)->acceptQueue.front();
            if (client->state() == tcpState::established) {
                while (written < total) {
                    std::size_t n = client->write(std::span(chunk).first(std::min(chunk.size(), total - written)));
                    if (n == 0) break;
                    written += n;
                    a.touch(client);
                }
            }
            a.flush(now);
            if (server) {
                for (std::size_t n; (n = server->read(sink)) > 0;) received += n;
                b.touch(server);
            }
            b.flush(now);
        }
        moved += received;
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

void bulkBbr(benchmark::State& state) { transferBulk(state, congestionControl::bbr); }
void bulkCubic(benchmark::State& state) { transferBulk(state, congestionControl::cubic); }

BENCHMARK(bulkBbr)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(bulkCubic)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

namespace {

// One connection over an impaired in-memory link on virtual time: a 100 Mbit/s bottleneck with a queue of
// one bandwidth-delay product, the given round trip and random loss in both directions. Reports goodput in
// Mbit/s of virtual time (the CPU time only says how fast the simulation ran).
void impairedPath(benchmark::State& state) {
    using namespace std::chrono;
    const auto rtt = milliseconds(state.range(0));
    const double loss = static_cast<double>(state.range(1)) / 10000.0;
    const auto congestion = state.range(2) == 0 ? congestionControl::bbr : congestionControl::cubic;
    const double rate = 100e6 / 8;
    const auto seconds = 20;
    double goodput = 0;
    double retransmitted = 0;
    double timeouts = 0;
    for (auto _ : state) {
        testing::linkConditions forward{.delay = rtt / 2,
                                        .loss = loss,
                                        .bytesPerSecond = rate,
                                        .queueBytes = static_cast<std::size_t>(rate * std::chrono::duration<double>(rtt).count()),
                                        .seed = 11};
        testing::linkConditions backward{.delay = rtt / 2, .loss = loss, .seed = 12};
        testing::simulation sim(forward, backward, congestion, 5);
        auto listener = sim.b.listen(testing::testAddress(2), 80);
        auto client = *sim.a.connect(testing::testAddress(2), 80, sim.now, std::nullopt);
        sim.runUntil([&] { return !(*listener)->acceptQueue.empty(); }, 10s);
        auto server = (*listener)->acceptQueue.front();
        std::vector<std::uint8_t> chunk(1 << 20, 0x44);
        std::vector<std::uint8_t> sink(1 << 20);
        std::uint64_t received = 0;
        auto start = sim.now;
        sim.runUntil(
            [&] {
                while (client->write(chunk) > 0) sim.a.touch(client);
                for (std::size_t n; (n = server->read(sink)) > 0;) received += n;
                sim.b.touch(server);
                return sim.now - start >= std::chrono::seconds(seconds);
            },
            std::chrono::seconds(seconds + 1));
        goodput = static_cast<double>(received) * 8 / seconds / 1e6;
        retransmitted = static_cast<double>(client->stats().bytesRetransmitted);
        timeouts = static_cast<double>(client->stats().retransmissionTimeouts);
    }
    state.counters["Mbit/s"] = goodput;
    state.counters["retx_MB"] = retransmitted / 1e6;
    state.counters["RTOs"] = timeouts;
}

// Arguments: round trip in ms, loss in 1/10000, controller (0 BBR-style, 1 CUBIC).
BENCHMARK(impairedPath)
    ->ArgsProduct({{50, 100}, {0, 10, 50, 200}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

namespace {

// The same transfer through the public Asio face: two stacks on one io_context, a copy loop of
// async_write on one side and async_read_some on the other, packets handed straight across.
void tnetBulk(benchmark::State& state) {
    constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
    const std::size_t total = 256u << 20;
    std::uint64_t moved = 0;
    for (auto _ : state) {
        asio::io_context io;
        stackOptions oa;
        oa.addresses = {testing::testAddress(1)};
        stackOptions ob;
        ob.addresses = {testing::testAddress(2)};
        stack a(io.get_executor(), oa);
        stack b(io.get_executor(), ob);
        a.setOutput(testing::eachPacket([&](std::span<const std::uint8_t> p) { b.input(p); }));
        b.setOutput(testing::eachPacket([&](std::span<const std::uint8_t> p) { a.input(p); }));
        auto listener = b.net().listenTcp(testing::testAddress(2), 7);
        std::size_t received = 0;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto conn = co_await listener->accept();
            std::vector<std::uint8_t> buffer(256 * 1024);
            for (;;) {
                auto [ec, n] = co_await conn->async_read_some(asio::buffer(buffer), asTuple);
                received += n;
                if (ec) break;
            }
        }, asio::detached);  // ends at end of stream; the loop below checks the count
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto conn = co_await a.net().dialTcp(testing::testAddress(2), 7, std::chrono::seconds(2));
            if (!conn) co_return;
            std::vector<std::uint8_t> buffer(256 * 1024, 1);
            for (std::size_t sent = 0; sent < total;) {
                auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(buffer), asTuple);
                if (ec) break;
                sent += n;
            }
            conn->shutdownSend();
            asio::steady_timer linger(io, std::chrono::seconds(5));
            co_await linger.async_wait(asTuple);
        }, asio::detached);  // the loop below checks the count
        while (received < total && io.run_one_for(std::chrono::seconds(1)) > 0) {
        }
        moved += received;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(moved));
}

BENCHMARK(tnetBulk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
