// Flows sharing one impaired 100 Mbit/s x 50 ms path to a Linux receiver: several of our senders, or ours beside
// one Linux CUBIC sender. Each flow's rate is measured after the first 10 s. Needs root: every run builds its
// own network namespaces and TUN devices. Run it through bench/netstack_kernel.sh.
#include <netinet/tcp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "netstack/stack.h"
#include "netstack/tnet.h"
#include "netstack_kernel_common.h"

namespace {

using namespace kernelbench;

const auto ourAddress = tunlab::parseAddress("fd00::3");  // our stack; fd00::2 is the Linux sender
constexpr auto warmUp = 10s;
constexpr auto stagger = 250ms;

struct sharedResult {
    std::vector<double> ours;  // Mbit/s per flow of ours, measured after the warm-up
    double kernelFlow = -1;    // Mbit/s of the Linux flow, if any
    double megabytes = 0;
    cpuTimes cpu;
    std::string error;
};

sharedResult failedRun(std::string why) {
    sharedResult r;
    r.error = std::move(why);
    return r;
}

sharedResult runShared(int ourFlows, bool withLinux, std::chrono::seconds length) {
    sharedResult r;
    std::optional<tunlab::netNamespace> nsA;
    std::optional<tunlab::tunDevice> tunA;
    if (withLinux) {
        auto ns = tunlab::netNamespace::create();
        if (!ns || !tunlab::configureKernel()) return failedRun("namespace");
        nsA.emplace(std::move(*ns));
        auto tun = tunlab::tunDevice::create("tunA", senderAddress, receiverAddress);
        if (!tun) return failedRun("tun: " + tun.error().message());
        tunA.emplace(std::move(*tun));
    }
    auto nsB = tunlab::netNamespace::create();  // the receiver's; the thread stays here
    if (!nsB || !tunlab::configureKernel()) return failedRun("namespace");
    auto tunB = tunlab::tunDevice::create("tunB", receiverAddress, senderAddress);
    if (!tunB) return failedRun("tun: " + tunB.error().message());
    if (auto s = tunlab::addHostRoute("tunB", ourAddress); !s) return failedRun(s.error().message());

    asio::io_context ctx;
    {
        netstack::stackOptions options;
        options.addresses = {ourAddress};
        auto stack = std::make_unique<netstack::stack>(ctx.get_executor(), options);
        const auto path = pathFor(50, 0);
        std::optional<tunlab::tunPort> portA;
        std::optional<tunlab::tunPort> portB;
        // One bottleneck towards the receiver, whoever sends; the way back goes to whoever the packet is for.
        tunlab::pathDirection toReceiver(ctx.get_executor(), path, 7, [&](std::span<const std::uint8_t> p) { portB->write(p); });
        tunlab::pathDirection fromReceiver(ctx.get_executor(), path, 8, [&](std::span<const std::uint8_t> p) {
            if (p.size() >= 40 && std::equal(ourAddress.begin(), ourAddress.end(), p.begin() + 24)) {
                stack->input(p);
            } else if (portA) {
                portA->write(p);
            }
        });
        portB.emplace(ctx.get_executor(), tunB->fd(), [&](std::span<const std::uint8_t> p) { fromReceiver.send(p); });
        portB->start();
        if (tunA) {
            portA.emplace(ctx.get_executor(), tunA->fd(), [&](std::span<const std::uint8_t> p) { toReceiver.send(p); });
            portA->start();
        }
        stack->setOutput([&](std::span<const std::span<const std::uint8_t>> packets) {
            for (auto p : packets) toReceiver.send(p);
            return true;
        });

        tcp::acceptor acceptor(ctx);
        if (auto why = listen(acceptor); !why.empty()) return failedRun(why);
        std::map<std::string, std::uint64_t> received;  // per sender endpoint
        std::vector<std::unique_ptr<tcp::socket>> servers;
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
                for (;;) {
                    auto [ec, s] = co_await acceptor.async_accept(useTuple);
                    if (ec) co_return;
                    std::error_code ignored;
                    auto from = s.remote_endpoint(ignored);
                    auto& count = received[from.address().to_string() + " " + std::to_string(from.port())];
                    servers.push_back(std::make_unique<tcp::socket>(std::move(s)));
                    asio::co_spawn(
                        ctx,
                        [socket = servers.back().get(), &count]() -> asio::awaitable<void> {
                            std::vector<std::uint8_t> buffer(256 * 1024);
                            for (;;) {
                                auto [rec, n] = co_await socket->async_read_some(asio::buffer(buffer), useTuple);
                                if (rec) co_return;
                                count += n;
                            }
                        },
                        asio::detached);  // ends with the connection; the counts are read by the measurement
                }
            },
            asio::detached);  // ends when the acceptor closes

        bool stop = false;
        std::vector<std::unique_ptr<netstack::tcpConn>> ours;
        std::optional<tcp::socket> linuxSender;
        if (withLinux) {
            auto in = nsA->enter();
            linuxSender.emplace(ctx);
            std::error_code ec;
            linuxSender->open(tcp::v6(), ec);
            if (ec || ::setsockopt(linuxSender->native_handle(), IPPROTO_TCP, TCP_CONGESTION, "cubic", 5) != 0)
                return failedRun("linux sender socket");
        }
        if (linuxSender) {
            asio::co_spawn(
                ctx,
                [&]() -> asio::awaitable<void> {
                    auto [ec] = co_await linuxSender->async_connect(endpointOf(receiverAddress, port), useTuple);
                    if (!ec) co_await sendBulk(*linuxSender, stop);
                },
                asio::detached);  // its rate is read from the receiver's counts
        }
        for (int i = 0; i < ourFlows; ++i) {
            asio::co_spawn(
                ctx,
                [&, i]() -> asio::awaitable<void> {
                    asio::steady_timer wait(ctx, stagger * i);
                    co_await wait.async_wait(useTuple);
                    auto conn = co_await stack->net().dialTcp(receiverAddress, port, 5000ms);
                    if (!conn) co_return;
                    ours.push_back(std::make_unique<netstack::tcpConn>(std::move(*conn)));
                    co_await sendBulk(*ours.back(), stop);
                },
                asio::detached);  // its rate is read from the receiver's counts
        }
        ctx.run_for(warmUp);
        auto before = received;
        const auto cpuStart = cpuNow();
        const auto start = std::chrono::steady_clock::now();
        ctx.run_for(length);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto cpuEnd = cpuNow();
        r.cpu = cpuEnd - cpuStart;
        const std::string linuxPrefix = "fd00::2 ";
        for (const auto& [who, bytes] : received) {
            double moved = static_cast<double>(bytes - before[who]);
            r.megabytes += moved / 1e6;
            double mbit = moved * 8 / seconds / 1e6;
            if (who.starts_with(linuxPrefix)) {
                r.kernelFlow = mbit;
            } else {
                r.ours.push_back(mbit);
            }
        }
        stop = true;
        for (auto& c : ours) c->close();
        std::error_code ignored;
        if (linuxSender) linuxSender->close(ignored);
        for (auto& s : servers) s->close(ignored);
        acceptor.close(ignored);
        ctx.restart();
        ctx.poll();
        portB->stop();
        if (portA) portA->stop();
        toReceiver.stop();
        fromReceiver.stop();
        ctx.restart();
        ctx.poll();
        ours.clear();
        stack.reset();
        ctx.restart();
        ctx.poll();
    }
    if (static_cast<int>(r.ours.size()) != ourFlows) r.error = "not every flow of ours connected";
    return r;
}

// Args: flows of ours, and whether one Linux CUBIC flow shares the path.
void sharing(benchmark::State& state) {
    if (auto why = tunlab::unavailableReason(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const int ourFlows = static_cast<int>(state.range(0));
    const bool withLinux = state.range(1) != 0;
    const auto length = runLength();
    sharedResult r;
    for (auto _ : state) {
        r = runShared(ourFlows, withLinux, length);
        state.SetIterationTime(static_cast<double>((warmUp + length).count()));
    }
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    double ours = 0;
    for (double m : r.ours) ours += m;
    double fair = ours / static_cast<double>(r.ours.size());
    auto [low, high] = std::minmax_element(r.ours.begin(), r.ours.end());
    state.SetLabel(std::to_string(ourFlows) + " of ours" + (withLinux ? " + linux-cubic" : ""));
    state.counters["oursMbit"] = ours;
    state.counters["minShare"] = fair > 0 ? *low / fair : 0;
    state.counters["maxShare"] = fair > 0 ? *high / fair : 0;
    if (withLinux) {
        state.counters["linuxMbit"] = r.kernelFlow;
        state.counters["oursOfTotal"] = ours / (ours + std::max(r.kernelFlow, 0.0));
    }
    if (r.megabytes > 0) {
        state.counters["machineCpuMsPerMB"] = 1000 * r.cpu.machine / r.megabytes;
        state.counters["attributableCpuMsPerMB"] = 1000 * r.cpu.attributable() / r.megabytes;
    }
}
BENCHMARK(sharing)
    ->ArgNames({"ours", "linux"})
    ->Args({2, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
