// Single-stream goodput over an impaired 100 Mbit/s path, our stack's sender beside the Linux kernel's (CUBIC and
// BBR), and the time each takes to repair a lost tail segment. The receiver is always the kernel. Needs root:
// every run builds its own network namespaces and TUN devices. Run it through bench/netstack_kernel.sh.
#include <netinet/tcp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "netstack/core.h"
#include "netstack_kernel_common.h"
#include "netstack/stack.h"
#include "netstack/tcp_connection.h"
#include "netstack/tnet.h"

namespace {

using namespace kernelbench;

enum sender : int { ourBbr, ourCubic, kernelCubic, kernelBbr };
const char* senderName(int s) {
    switch (s) {
        case ourBbr: return "ours-bbr";
        case ourCubic: return "ours-cubic";
        case kernelCubic: return "linux-cubic";
        default: return "linux-bbr";
    }
}

// Watches the sender's segments as they enter the path: data bytes, bytes sent again, and optionally drops the
// first transmission of the segment that carries the last byte of each chunk of a given size (a lost tail).
struct flowWatch {
    std::optional<std::uint32_t> isn;
    std::uint64_t highest = 0;  // stream offset past the highest byte sent so far
    std::uint64_t dataBytes = 0, resentBytes = 0;
    std::size_t tailChunk = 0;   // 0: no tail drops
    std::size_t tailChunks = 0;
    std::vector<tunlab::clock::time_point> dropped, repaired;

    // Returns true to drop the packet.
    bool operator()(std::span<const std::uint8_t> p) {
        if (p.size() < 60 || (p[0] >> 4) != 6 || p[6] != 6) return false;
        const auto* t = p.data() + 40;
        const std::uint32_t seq = std::uint32_t(t[4]) << 24 | std::uint32_t(t[5]) << 16 | std::uint32_t(t[6]) << 8 | t[7];
        const bool syn = t[13] & 0x02;
        const std::size_t headerLength = std::size_t(t[12] >> 4) * 4;
        const std::size_t ipPayload = std::size_t(p[4]) << 8 | p[5];
        if (syn) {
            isn = seq;
            return false;
        }
        if (!isn || ipPayload < headerLength) return false;
        const std::size_t length = ipPayload - headerLength;
        if (length == 0) return false;
        // Offsets within the first 4 GiB of the stream are enough for these runs.
        const std::uint64_t start = std::uint32_t(seq - *isn - 1), end = start + length;
        dataBytes += length;
        if (start < highest) resentBytes += std::min(end, highest) - start;
        const bool firstTime = end > highest;
        highest = std::max(highest, end);
        if (tailChunk == 0) return false;
        for (std::size_t k = 0; k < tailChunks; ++k) {
            const std::uint64_t last = (k + 1) * tailChunk - 1;
            if (last < start || last >= end) continue;
            if (dropped.size() == k && firstTime) {
                dropped.push_back(tunlab::clock::now());
                return true;
            }
            if (repaired.size() == k && dropped.size() == k + 1) repaired.push_back(tunlab::clock::now());
        }
        return false;
    }
};

struct runResult {
    double mbit = 0;
    double megabytes = 0;        // delivered while measured
    cpuTimes cpu;                // spent while measured
    double resentPercent = 0;
    std::int64_t timeouts = -1;  // retransmission timeouts, when the sender tells us
    std::vector<double> repairMs;
    std::string error;
};

runResult failed(std::string why) {
    runResult r;
    r.error = std::move(why);
    return r;
}

// The workload, on an established pair: either a bulk stream for `length`, or `tailChunks` chunks each answered
// by one byte from the receiver before the next goes.
struct workload {
    std::chrono::seconds length{10};
    std::size_t tailChunk = 0, tailChunks = 0;
};

template <class Stream>
asio::awaitable<void> sendChunks(Stream& s, const workload& w, bool& done) {
    std::vector<std::uint8_t> chunk(w.tailChunk, 0x33);
    std::array<std::uint8_t, 1> answer{};
    for (std::size_t k = 0; k < w.tailChunks; ++k) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), useTuple);
        if (ec) break;
        auto [rec, rn] = co_await asio::async_read(s, asio::buffer(answer), useTuple);
        if (rec) break;
        // Let the connection go idle between chunks so each chunk's last segment really is a tail.
        asio::steady_timer idle(co_await asio::this_coro::executor, 100ms);
        co_await idle.async_wait(useTuple);
    }
    done = true;
}

// The kernel receiver: counts what arrives, answers each whole chunk with one byte.
asio::awaitable<void> receive(tcp::acceptor& acceptor, std::uint64_t& bytes, std::size_t chunk,
                              std::optional<tcp::socket>& keep) {
    auto [ec, s] = co_await acceptor.async_accept(useTuple);
    if (ec) co_return;
    keep.emplace(std::move(s));
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::array<std::uint8_t, 1> answer{1};
    for (;;) {
        auto [rec, n] = co_await keep->async_read_some(asio::buffer(buffer), useTuple);
        if (rec) co_return;
        const auto before = bytes;
        bytes += n;
        if (chunk && bytes / chunk != before / chunk) {
            auto [wec, wn] = co_await asio::async_write(*keep, asio::buffer(answer), useTuple);
            if (wec) co_return;
        }
    }
}

void finishMeasure(runResult& r, asio::io_context& ctx, const workload& w, const bool& connected, bool& stop,
                   bool& chunksDone, const std::uint64_t& received, flowWatch& watch) {
    if (!runUntil(ctx, connected, 10s)) {
        r.error = "no connection";
        return;
    }
    if (w.tailChunk) {
        if (!runUntil(ctx, chunksDone, 60s)) r.error = "chunks did not finish";
        for (std::size_t k = 0; k < watch.repaired.size(); ++k)
            r.repairMs.push_back(std::chrono::duration<double, std::milli>(watch.repaired[k] - watch.dropped[k]).count());
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto base = received;
    const auto cpuStart = cpuNow();
    ctx.run_for(w.length);
    const auto cpuEnd = cpuNow();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.mbit = double(received - base) * 8 / seconds / 1e6;
    r.megabytes = double(received - base) / 1e6;
    r.cpu = cpuEnd - cpuStart;
    r.resentPercent = watch.dataBytes ? 100.0 * double(watch.resentBytes) / double(watch.dataBytes) : 0;
    stop = true;
}

// Linux sender in one namespace, Linux receiver in another, the impaired path between their TUN devices.
runResult runKernelSender(const char* congestion, tunlab::pathSettings path, std::uint64_t seed, const workload& w) {
    runResult r;
    auto nsA = tunlab::netNamespace::create();  // the sender's
    if (!nsA || !tunlab::configureKernel()) return failed("namespace");
    auto tunA = tunlab::tunDevice::create("tunA", senderAddress, receiverAddress);
    auto nsB = tunlab::netNamespace::create();  // the receiver's; the thread stays here
    if (!nsB || !tunlab::configureKernel()) return failed("namespace");
    auto tunB = tunlab::tunDevice::create("tunB", receiverAddress, senderAddress);
    if (!tunA || !tunB) return failed("tun: " + (tunA ? tunB.error() : tunA.error()).message());
    std::uint64_t timeoutsBefore = 0;
    {
        auto in = nsA->enter();
        timeoutsBefore = counter("TcpExtTCPTimeouts");
    }

    asio::io_context ctx;
    {
        tunlab::tunRelay relay(ctx.get_executor(), tunA->fd(), tunB->fd(), path, path, seed);
        flowWatch watch;
        watch.tailChunk = w.tailChunk;
        watch.tailChunks = w.tailChunks;
        relay.aToB.filter = std::ref(watch);
        tcp::acceptor acceptor(ctx);
        if (auto why = listen(acceptor); !why.empty()) return failed(why);
        std::optional<tcp::socket> server;
        tcp::socket client(ctx);
        {
            auto in = nsA->enter();
            std::error_code ec;
            client.open(tcp::v6(), ec);
            if (ec) return failed("socket: " + ec.message());
        }
        if (::setsockopt(client.native_handle(), IPPROTO_TCP, TCP_CONGESTION, congestion, std::strlen(congestion)) != 0)
            return failed(std::string("TCP_CONGESTION ") + congestion + " unavailable");
        std::uint64_t received = 0;
        bool connected = false, stop = false, chunksDone = false;
        asio::co_spawn(ctx, receive(acceptor, received, w.tailChunk, server), asio::detached);
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                auto [ec] = co_await client.async_connect(endpointOf(receiverAddress, port), useTuple);
                if (ec) co_return;
                connected = true;
                if (w.tailChunk)
                    co_await sendChunks(client, w, chunksDone);
                else
                    co_await sendBulk(client, stop);
            },
            asio::detached);
        finishMeasure(r, ctx, w, connected, stop, chunksDone, received, watch);
        {
            auto in = nsA->enter();
            r.timeouts = static_cast<std::int64_t>(counter("TcpExtTCPTimeouts") - timeoutsBefore);
        }
        std::error_code ignored;
        client.close(ignored);
        if (server) server->close(ignored);
        acceptor.close(ignored);
        relay.stop();
        ctx.restart();
        ctx.poll();
    }
    return r;
}

// Our stack sends from fd00::2 on one side of the path; the kernel receives on the TUN device.
runResult runOurSender(netstack::congestionControl congestion, tunlab::pathSettings path, std::uint64_t seed,
                       const workload& w) {
    runResult r;
    auto ns = tunlab::netNamespace::create();
    if (!ns || !tunlab::configureKernel()) return failed("namespace");
    auto tun = tunlab::tunDevice::create("tun0", receiverAddress, senderAddress);
    if (!tun) return failed("tun: " + tun.error().message());

    asio::io_context ctx;
    {
        netstack::stackOptions options;
        options.addresses = {senderAddress};
        options.congestion = congestion;
        auto stack = std::make_unique<netstack::stack>(ctx.get_executor(), options);
        tunlab::tunPath link(ctx.get_executor(), tun->fd(), path, path, seed,
                             [&](std::span<const std::uint8_t> p) { stack->input(p); });
        stack->setOutput([&](std::span<const std::span<const std::uint8_t>> packets) {
            for (auto p : packets) link.send(p);
            return true;
        });
        flowWatch watch;
        watch.tailChunk = w.tailChunk;
        watch.tailChunks = w.tailChunks;
        link.toKernel.filter = std::ref(watch);
        tcp::acceptor acceptor(ctx);
        if (auto why = listen(acceptor); !why.empty()) return failed(why);
        std::optional<tcp::socket> server;
        std::optional<netstack::tcpConn> conn;
        std::uint64_t received = 0;
        bool connected = false, stop = false, chunksDone = false;
        asio::co_spawn(ctx, receive(acceptor, received, w.tailChunk, server), asio::detached);
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                auto dialled = co_await stack->net().dialTcp(receiverAddress, port, 5000ms);
                if (!dialled) co_return;
                conn.emplace(std::move(*dialled));
                connected = true;
                if (w.tailChunk)
                    co_await sendChunks(*conn, w, chunksDone);
                else
                    co_await sendBulk(*conn, stop);
            },
            asio::detached);
        finishMeasure(r, ctx, w, connected, stop, chunksDone, received, watch);
        if (conn) {
            if (auto c = stack->core().find(conn->localEndpoint(), conn->remoteEndpoint()))
                r.timeouts = static_cast<std::int64_t>(c->stats().retransmissionTimeouts);
        }
        std::error_code ignored;
        if (conn) conn->close();
        if (server) server->close(ignored);
        acceptor.close(ignored);
        ctx.restart();
        ctx.poll();
        link.stop();
        ctx.restart();
        ctx.poll();
        conn.reset();
        stack.reset();
        ctx.restart();
        ctx.poll();
    }
    return r;
}

runResult runSender(int s, tunlab::pathSettings path, std::uint64_t seed, const workload& w) {
    switch (s) {
        case ourBbr: return runOurSender(netstack::congestionControl::bbr, path, seed, w);
        case ourCubic: return runOurSender(netstack::congestionControl::cubic, path, seed, w);
        case kernelCubic: return runKernelSender("cubic", path, seed, w);
        default: return runKernelSender("bbr", path, seed, w);
    }
}

bool skipUnlessPossible(benchmark::State& state) {
    if (auto why = tunlab::unavailableReason(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return true;
    }
    return false;
}

// Args: sender, random loss in parts per million (each direction), round trip in ms. The sender varies
// fastest, so the senders of one row run one after the other.
void goodput(benchmark::State& state) {
    if (skipUnlessPossible(state)) return;
    const int who = static_cast<int>(state.range(0));
    const double loss = static_cast<double>(state.range(1)) / 1e6;
    const int rtt = static_cast<int>(state.range(2));
    workload w;
    w.length = runLength();
    runResult r;
    for (auto _ : state) {
        r = runSender(who, pathFor(rtt, loss), 1000003ULL * static_cast<std::uint64_t>(rtt) + static_cast<std::uint64_t>(state.range(1)), w);
        state.SetIterationTime(static_cast<double>(w.length.count()));
    }
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    state.SetLabel(std::string(senderName(who)) + " rtt=" + std::to_string(rtt) + "ms loss=" +
                   std::to_string(loss * 100).substr(0, 4) + "%");
    state.counters["mbit"] = r.mbit;
    state.counters["linkPercent"] = 100 * r.mbit / linkMbit;
    state.counters["resentPercent"] = r.resentPercent;
    if (r.timeouts >= 0) state.counters["timeouts"] = static_cast<double>(r.timeouts);
    // CPU per delivered megabyte: the whole machine's (so the kernel's own TCP work counts for its senders),
    // the same less what other processes spent meanwhile, and this process's (stack, path emulation, and the
    // kernel work done on its behalf).
    if (r.megabytes > 0) {
        state.counters["machineCpuMsPerMB"] = 1000 * r.cpu.machine / r.megabytes;
        state.counters["attributableCpuMsPerMB"] = 1000 * r.cpu.attributable() / r.megabytes;
        state.counters["processCpuMsPerMB"] = 1000 * r.cpu.process / r.megabytes;
    }
}
BENCHMARK(goodput)
    ->ArgNames({"sender", "lossPpm", "rtt"})
    ->ArgsProduct({{ourBbr, ourCubic, kernelCubic, kernelBbr}, {0, 1000, 5000, 20000}, {50, 100}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A lost tail segment: ten 100 kB chunks, each answered by the receiver; the last segment of each chunk is lost
// once. Reports the time from the loss to the retransmission entering the path (median and worst).
void tailRepair(benchmark::State& state) {
    if (skipUnlessPossible(state)) return;
    const int who = static_cast<int>(state.range(0));
    const int rtt = static_cast<int>(state.range(1));
    workload w;
    w.tailChunk = 100000;
    w.tailChunks = 10;
    runResult r;
    for (auto _ : state) {
        r = runSender(who, pathFor(rtt, 0), 7, w);
        state.SetIterationTime(1);
    }
    if (!r.error.empty() && r.repairMs.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    state.SetLabel(std::string(senderName(who)) + " rtt=" + std::to_string(rtt) + "ms" +
                   (r.error.empty() ? "" : " (" + r.error + ")"));
    auto sorted = r.repairMs;
    std::sort(sorted.begin(), sorted.end());
    state.counters["repairs"] = static_cast<double>(sorted.size());
    if (!sorted.empty()) {
        state.counters["medianMs"] = sorted[sorted.size() / 2];
        state.counters["worstMs"] = sorted.back();
        state.counters["medianRtts"] = sorted[sorted.size() / 2] / rtt;
    }
    if (r.timeouts >= 0) state.counters["timeouts"] = static_cast<double>(r.timeouts);
}
BENCHMARK(tailRepair)
    ->ArgNames({"sender", "rtt"})
    ->ArgsProduct({{ourBbr, ourCubic, kernelCubic, kernelBbr}, {50}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
