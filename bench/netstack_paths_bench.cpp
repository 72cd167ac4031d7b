// Our stack over impaired in-memory paths on virtual time (the simulation's link: a rate limit with a queue,
// delay, random loss). Goodput is in Mbit/s of virtual time; the CPU columns are the process's own CPU time
// for the whole run (both stacks and the simulated link), per delivered gigabyte.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <vector>

#include "netstack/core.h"
#include "netstack/testing/memory_link.h"

namespace {

using namespace netstack;
using namespace std::chrono_literals;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct pathSpec {
    double mbit = 100;
    duration rtt = 50ms;
    double loss = 0;        // random, each direction
    double queueBdp = 1;    // bottleneck queue in bandwidth-delay products
    congestionControl congestion = congestionControl::bbr;
    int flows = 1;
    duration stagger = 250ms;  // between flow starts
    duration length = 20s;
    duration measureFrom = 0s;  // goodput counted from here (after the last flow started)
    std::uint64_t seed = 11;
};

struct pathResult {
    std::vector<double> mbit;  // per flow, over the measured interval
    double retransmittedShare = 0;  // bytes resent / bytes delivered, all flows
    std::uint64_t timeouts = 0;
    double cpuPerGb = 0;
};

pathResult runPath(const pathSpec& spec) {
    const double rate = spec.mbit * 1e6 / 8;
    testing::linkConditions forward{.delay = spec.rtt / 2,
                                    .loss = spec.loss,
                                    .bytesPerSecond = rate,
                                    .queueBytes = static_cast<std::size_t>(
                                        spec.queueBdp * rate * std::chrono::duration<double>(spec.rtt).count()),
                                    .seed = spec.seed};
    testing::linkConditions backward{.delay = spec.rtt / 2, .loss = spec.loss, .seed = spec.seed + 1};
    testing::simulation sim(forward, backward, spec.congestion, 5);
    auto listener = sim.b.listen(testing::testAddress(2), 80);
    struct flow {
        std::shared_ptr<connection> client;
        std::shared_ptr<connection> server;
        std::uint64_t received = 0;
        std::uint64_t atMeasureStart = 0;
    };
    std::vector<flow> flows(static_cast<std::size_t>(spec.flows));
    std::vector<std::uint8_t> chunk(1 << 20, 0x44);
    std::vector<std::uint8_t> sink(1 << 20);
    const auto start = sim.now;
    const double cpuStart = cpuSeconds();
    bool measuring = false;
    sim.runUntil(
        [&] {
            for (std::size_t i = 0; i < flows.size(); ++i) {
                auto& f = flows[i];
                if (!f.client && sim.now - start >= spec.stagger * static_cast<int>(i)) {
                    f.client = *sim.a.connect(testing::testAddress(2), 80, sim.now, std::nullopt);
                }
            }
            while (!(*listener)->acceptQueue.empty()) {
                auto server = (*listener)->acceptQueue.front();
                (*listener)->acceptQueue.pop_front();
                for (auto& f : flows) {
                    if (f.client && f.client->local() == server->remote()) f.server = server;
                }
            }
            for (auto& f : flows) {
                if (!f.client || !f.server) continue;
                while (f.client->write(chunk) > 0) sim.a.touch(f.client);
                for (std::size_t n; (n = f.server->read(sink)) > 0;) f.received += n;
                sim.b.touch(f.server);
            }
            if (!measuring && sim.now - start >= spec.measureFrom) {
                measuring = true;
                for (auto& f : flows) f.atMeasureStart = f.received;
            }
            return sim.now - start >= spec.length;
        },
        spec.length + 1s);
    const double cpu = cpuSeconds() - cpuStart;
    pathResult r;
    const double seconds = std::chrono::duration<double>(spec.length - spec.measureFrom).count();
    std::uint64_t delivered = 0;
    std::uint64_t resent = 0;
    for (auto& f : flows) {
        r.mbit.push_back(static_cast<double>(f.received - f.atMeasureStart) * 8 / seconds / 1e6);
        delivered += f.received;
        if (f.client) {
            resent += f.client->stats().bytesRetransmitted;
            r.timeouts += f.client->stats().retransmissionTimeouts;
        }
    }
    r.retransmittedShare = delivered ? static_cast<double>(resent) / static_cast<double>(delivered) : 0;
    r.cpuPerGb = delivered ? cpu / (static_cast<double>(delivered) / 1e9) : 0;
    return r;
}

// One fast, long path, with and without 1 % random loss. Args: loss in 1/10000.
void fastPath(benchmark::State& state) {
    pathSpec spec;
    spec.mbit = 1000;
    spec.rtt = 100ms;
    spec.loss = static_cast<double>(state.range(0)) / 10000;
    pathResult r;
    for (auto _ : state) r = runPath(spec);
    state.counters["Mbit/s"] = r.mbit[0];
    state.counters["link%"] = r.mbit[0] / spec.mbit * 100;
    state.counters["cpuSecPerGB"] = r.cpuPerGb;
    state.counters["resent%"] = r.retransmittedShare * 100;
    state.counters["RTOs"] = static_cast<double>(r.timeouts);
}
BENCHMARK(fastPath)->Arg(0)->Arg(100)->Unit(benchmark::kSecond)->Iterations(1);

// No random loss, a bottleneck queue of 1/4 to 4 bandwidth-delay products: what the controller's overshoot
// costs. Args: queue in quarters of a BDP, controller (0 BBR-style, 1 CUBIC).
void queueOverflow(benchmark::State& state) {
    pathSpec spec;
    spec.mbit = 100;
    spec.rtt = 50ms;
    spec.queueBdp = static_cast<double>(state.range(0)) / 4;
    spec.congestion = state.range(1) == 0 ? congestionControl::bbr : congestionControl::cubic;
    pathResult r;
    for (auto _ : state) r = runPath(spec);
    state.counters["Mbit/s"] = r.mbit[0];
    state.counters["resent%"] = r.retransmittedShare * 100;
    state.counters["RTOs"] = static_cast<double>(r.timeouts);
}
BENCHMARK(queueOverflow)->ArgsProduct({{1, 2, 4, 8, 16}, {0, 1}})->Unit(benchmark::kSecond)->Iterations(1);

// Flows of ours sharing one 100 Mbit/s x 50 ms path (queue one BDP), started 250 ms apart; each flow's share
// of the fair rate from 10 s to 30 s. Args: flows.
void sharing(benchmark::State& state) {
    pathSpec spec;
    spec.flows = static_cast<int>(state.range(0));
    spec.length = 30s;
    spec.measureFrom = 10s;
    pathResult r;
    for (auto _ : state) r = runPath(spec);
    double total = 0;
    for (double m : r.mbit) total += m;
    double fair = total / static_cast<double>(r.mbit.size());
    auto [low, high] = std::minmax_element(r.mbit.begin(), r.mbit.end());
    state.counters["totalMbit/s"] = total;
    state.counters["minShare"] = fair > 0 ? *low / fair : 0;
    state.counters["maxShare"] = fair > 0 ? *high / fair : 0;
    state.counters["resent%"] = r.retransmittedShare * 100;
}
BENCHMARK(sharing)->Arg(2)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
