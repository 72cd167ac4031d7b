// Two nodes on loopback with the relay binary between them, each node on a thread of its own (as
// two machines would run them): bulk throughput of one tunnel TCP connection over the direct path
// and over the relay path with CPU time per MB, the time from start to the first accepted pong, and
// the memory of 10,000 idle tunnel connections. Run by bench/node_bench.sh; the relay-path figure
// needs root (NODE_BENCH_NETNS=1 puts the run in a network namespace where nft blocks the nodes'
// UDP traffic to each other).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
// clang-format on
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "corvane/node/node.h"
#include "netstack/tnet.h"
#include "testing/free_port.h"

namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using steady = std::chrono::steady_clock;

bool inLab() {
    const char* v = std::getenv("NODE_BENCH_NETNS");
    return v && std::string_view(v) == "1";
}

// Enters a network namespace of its own once, when asked to.
bool enterLab() {
    static bool entered = [] {
        if (!inLab()) return false;
        if (::unshare(CLONE_NEWNET) != 0) return false;
        return std::system("ip link set lo up") == 0;
    }();
    return entered;
}


// The relay binary as a child process.
class relayChild {
public:
    explicit relayChild(const std::string& listen) {
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::execl(CORVANE_BINARY, CORVANE_BINARY, "relay", "-listen", listen.c_str(), nullptr);
            ::_exit(127);
        }
        std::this_thread::sleep_for(200ms);  // until it listens
    }
    ~relayChild() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // User plus system CPU time so far.
    [[nodiscard]] double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string field;
        double ticks = 0;
        for (int i = 1; stat >> field && i <= 15; ++i)
            if (i == 14 || i == 15) ticks += std::stod(field);
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    pid_t pid_ = -1;
};

double processCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// One node on its own thread and io_context.
class nodeThread {
public:
    nodeThread() : work_(asio::make_work_guard(io)), thread_([this] { io.run(); }) {}
    ~nodeThread() {
        call([this] {
            if (n) n->close();
        });
        work_.reset();
        io.stop();
        thread_.join();
    }

    // Runs a function on the node's thread and waits for it.
    template <class F>
    auto call(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto done = task.get_future();
        asio::post(io, [&task] { task(); });
        return done.get();
    }
    // Runs a coroutine on the node's thread and waits for its result.
    template <class T>
    T await(std::function<asio::awaitable<T>()> make) {
        std::promise<T> out;
        asio::post(io, [&] {
            asio::co_spawn(io, make(), [&](std::exception_ptr e, T v) {
                if (e) std::rethrow_exception(e);
                out.set_value(std::move(v));
            });
        });
        return out.get_future().get();
    }

    asio::io_context io;
    std::unique_ptr<corvane::node> n;
    std::atomic<bool> direct{false};
    std::atomic<long long> directAfterUs{-1};
    steady::time_point started;

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// Two nodes that know each other, the relay between them.
struct pair {
    std::optional<relayChild> relay;
    nodeThread a, b;
    bool built = false;

    explicit pair(bool blockDirect) {
        auto addr = "127.0.0.1:" + std::to_string(freePort());
        relay.emplace(addr);
        for (auto* t : {&a, &b}) {
            auto n = t->await<base::result<std::unique_ptr<corvane::node>>>(
                [addr] { return corvane::newNode(addr, std::nullopt, 0, false); });
            if (!n) return;
            t->n = std::move(*n);
            t->n->onPath = [t](std::string_view p) {
                if (p == "direct" && !t->direct.exchange(true))
                    t->directAfterUs = std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - t->started).count();
                if (p == "relay") t->direct = false;
            };
        }
        if (blockDirect) {
            auto pa = std::to_string(a.n->udpPort()), pb = std::to_string(b.n->udpPort());
            std::string rules = "nft add table inet nodebench && "
                                "nft add chain inet nodebench out '{ type filter hook output priority 0; }' && "
                                "nft add rule inet nodebench out udp sport " + pa + " udp dport " + pb + " drop && "
                                "nft add rule inet nodebench out udp sport " + pb + " udp dport " + pa + " drop";
            if (std::system(rules.c_str()) != 0) return;
        }
        corvane::key psk{base::randomKey()};
        auto pubA = a.n->pub(), pubB = b.n->pub();
        if (!a.call([&] { return a.n->addPeer(pubB, psk).has_value(); })) return;
        if (!b.call([&] { return b.n->addPeer(pubA, psk).has_value(); })) return;
        // As the tunnel commands do once a client has joined: start, then call the other side at once.
        for (auto [t, peer] : {std::pair{&a, pubB}, std::pair{&b, pubA}}) {
            t->call([t, peer] {
                t->started = steady::now();
                t->n->start();
                asio::co_spawn(t->io, t->n->sendCallMe(peer), asio::detached);
            });
        }
        built = true;
    }
    ~pair() {
        (void)std::system("nft delete table inet nodebench 2>/dev/null");
    }

    bool waitDirect(std::chrono::seconds limit) {
        auto end = steady::now() + limit;
        while (!(a.direct && b.direct)) {
            if (steady::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

// Sends `total` bytes from A to B over one tunnel connection; the seconds from the first write to
// the last byte read.
std::optional<double> bulk(pair& p, std::size_t total) {
    auto listener = p.b.call([&] { return p.b.n->tnet().listenTcp(p.b.n->ip(), 9); });
    if (!listener) return std::nullopt;
    std::promise<std::size_t> received;
    auto ln = std::make_shared<netstack::tcpListener>(std::move(*listener));
    asio::post(p.b.io, [&, ln] {
        asio::co_spawn(
            p.b.io,
            [&, ln]() -> asio::awaitable<void> {
                auto conn = co_await ln->accept();
                std::size_t got = 0;
                if (conn) {
                    std::vector<std::uint8_t> buf(256 * 1024);
                    for (;;) {
                        auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
                        if (ec) break;
                        got += n;
                    }
                }
                received.set_value(got);
            },
            asio::detached);
    });
    auto ipB = p.b.n->ip();
    auto conn = p.a.await<base::result<netstack::tcpConn>>(
        [&p, ipB] { return p.a.n->tnet().dialTcp(ipB, 9, 10000ms); });
    if (!conn) return std::nullopt;
    auto c = std::make_shared<netstack::tcpConn>(std::move(*conn));
    auto start = steady::now();
    p.a.await<bool>([c, total]() -> asio::awaitable<bool> {
        std::vector<std::uint8_t> chunk(256 * 1024, 0x5a);
        for (std::size_t sent = 0; sent < total;) {
            auto n = std::min(chunk.size(), total - sent);
            auto [ec, w] = co_await asio::async_write(*c, asio::buffer(chunk.data(), n), as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            sent += w;
        }
        c->shutdownSend();
        co_return true;
    });
    auto got = received.get_future().get();
    double seconds = std::chrono::duration<double>(steady::now() - start).count();
    p.a.call([c] { c->close(); });
    if (got != total) return std::nullopt;
    return seconds;
}

void bulkOver(benchmark::State& state, bool relayPath) {
    if (relayPath && !enterLab()) {
        state.SkipWithError("the relay path needs NODE_BENCH_NETNS=1 and root (nft blocks the direct path)");
        return;
    }
    constexpr std::size_t total = 256u << 20;
    for (auto _ : state) {
        pair p(relayPath);
        if (!p.built) {
            state.SkipWithError("could not build the nodes");
            return;
        }
        if (!relayPath && !p.waitDirect(20s)) {
            state.SkipWithError("no direct path");
            return;
        }
        double cpu0 = processCpuSeconds(), relay0 = p.relay->cpuSeconds();
        auto seconds = bulk(p, total);
        if (!seconds) {
            state.SkipWithError("transfer failed");
            return;
        }
        double mb = static_cast<double>(total) / 1e6;
        double nodesCpu = processCpuSeconds() - cpu0, relayCpu = p.relay->cpuSeconds() - relay0;
        state.SetIterationTime(*seconds);
        state.counters["MB/s"] = mb / *seconds;
        state.counters["nodes_cpu_ms_per_MB"] = nodesCpu * 1e3 / mb;
        state.counters["relay_cpu_ms_per_MB"] = relayCpu * 1e3 / mb;
        state.counters["still_direct"] = p.a.direct && p.b.direct ? 1 : 0;
    }
}

void bulkDirect(benchmark::State& state) { bulkOver(state, false); }
void bulkRelay(benchmark::State& state) { bulkOver(state, true); }
BENCHMARK(bulkDirect)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(bulkRelay)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// From start (with the call-me-maybe the tunnel commands send at once) to the first accepted pong.
void firstPong(benchmark::State& state) {
    enterLab();
    for (auto _ : state) {
        pair p(false);
        if (!p.built || !p.waitDirect(20s)) {
            state.SkipWithError("no direct path");
            return;
        }
        double firstA = static_cast<double>(p.a.directAfterUs) / 1e3, firstB = static_cast<double>(p.b.directAfterUs) / 1e3;
        state.SetIterationTime(std::min(firstA, firstB) / 1e3);
        state.counters["first_pong_ms_A"] = firstA;
        state.counters["first_pong_ms_B"] = firstB;
    }
}
BENCHMARK(firstPong)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// Opens 10,000 tunnel connections from A to B and leaves them idle; resident memory per connection,
// both ends together (both nodes live in this process).
constexpr int idleCount = 10000;

void idleConnections(benchmark::State& state) {
    enterLab();
    constexpr int count = idleCount;
    for (auto _ : state) {
        pair p(false);
        if (!p.built) {
            state.SkipWithError("could not build the nodes");
            return;
        }
        auto listener = p.b.call([&] { return p.b.n->tnet().listenTcp(p.b.n->ip(), 10); });
        if (!listener) {
            state.SkipWithError("listen failed");
            return;
        }
        auto ln = std::make_shared<netstack::tcpListener>(std::move(*listener));
        auto accepted = std::make_shared<std::vector<netstack::tcpConn>>();
        std::promise<void> allAccepted;
        asio::post(p.b.io, [&, ln, accepted] {
            asio::co_spawn(
                p.b.io,
                [&, ln, accepted]() -> asio::awaitable<void> {
                    while (accepted->size() < count) {
                        auto c = co_await ln->accept();
                        if (!c) break;
                        accepted->push_back(std::move(*c));
                    }
                    allAccepted.set_value();
                },
                asio::detached);
        });
        std::this_thread::sleep_for(300ms);
        ::malloc_trim(0);
        long before = rssKiB();
        auto ipB = p.b.n->ip();
        auto dialed = std::make_shared<std::vector<netstack::tcpConn>>();
        auto opened = p.a.await<int>([&p, ipB, dialed]() -> asio::awaitable<int> {
            for (int i = 0; i < idleCount; ++i) {
                auto c = co_await p.a.n->tnet().dialTcp(ipB, 10, 10000ms);
                if (!c) co_return i;
                dialed->push_back(std::move(*c));
            }
            co_return idleCount;
        });
        allAccepted.get_future().wait_for(30s);
        std::this_thread::sleep_for(500ms);
        ::malloc_trim(0);
        long after = rssKiB();
        state.SetIterationTime(1);
        state.counters["connections"] = opened;
        state.counters["KiB_per_connection_both_ends"] = static_cast<double>(after - before) / opened;
        p.a.call([dialed] { dialed->clear(); });
        p.b.call([accepted] { accepted->clear(); });
    }
}
BENCHMARK(idleConnections)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
