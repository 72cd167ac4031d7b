// Goodput of one connection between two stack cores in one process over a zero-delay in-memory link, on one
// core, with no crypto: the sender's packets go straight into the receiver's input and back.
#include <benchmark/benchmark.h>

#include <vector>

#include "netstack/engine.h"
#include "netstack/testing/memory_link.h"

namespace {

using namespace netstack;

void transferBulk(benchmark::State& state, congestionControl congestion) {
    const std::size_t total = 256u << 20;
    engineOptions oa;
    oa.addresses = {testing::testAddress(1)};
    oa.congestion = congestion;
    engineOptions ob = oa;
    ob.addresses = {testing::testAddress(2)};
    std::vector<std::uint8_t> chunk(256 * 1024, 0x33);
    std::vector<std::uint8_t> sink(256 * 1024);
    std::uint64_t moved = 0;
    for (auto _ : state) {
        engine a(oa);
        engine b(ob);
        timePoint now = clock::now();
        a.setOutput([&](std::span<const std::uint8_t> p) { b.input(p, now); });
        b.setOutput([&](std::span<const std::uint8_t> p) { a.input(p, now); });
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
