// Load generator for the relay benchmarks over plain TCP and over the secure relay's TLS login:
//   service  --port P                  a local account service that answers 200 at once
//   throughput --address A [--secure] [--size N] [--seconds S] [--burst N]
//                                      two nodes exchange frameData frames both ways; with --burst, N
//                                      secure logins run meanwhile and the rate during them is reported
//   logins --address A --count N [--concurrency C]   N secure logins, C at a time
//   compare --address A --secure-address B [--relay-pid P] [--secure-relay-pid Q] [--rounds R] [--seconds S]
//                                      plain (A) and secure (B) forwarding in turns, R rounds, median ratio
//   idle --address A --count N [--secure]            holds N registered nodes until stdin closes
// Secure modes read CORVANE_CA_FILE and CORVANE_SESSION_TOKEN like a node does.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/x25519.h"
#include "corvane/identity/key.h"
#include "corvane/relay/frame.h"
#include "corvane/relay/relay_stream.h"
#include "corvane/secure/secure_dial.h"
#include "corvane/secure/tls_client.h"

namespace {

using namespace std::chrono_literals;
using asio::experimental::as_tuple;
using corvane::key;
using corvane::relayStream;
using steady = std::chrono::steady_clock;

struct options {
    std::string mode, address, secureAddress;
    int port = 0, size = 1280, count = 1000, concurrency = 64, burst = 0, relayPid = 0, secureRelayPid = 0, rounds = 3;
    double seconds = 3;
    bool secure = false;
};

options parse(int argc, char** argv) {
    options o;
    o.mode = argc > 1 ? argv[1] : "";
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&] { return std::string(i + 1 < argc ? argv[++i] : ""); };
        if (a == "--address") o.address = next();
        else if (a == "--port") o.port = std::stoi(next());
        else if (a == "--size") o.size = std::stoi(next());
        else if (a == "--count") o.count = std::stoi(next());
        else if (a == "--concurrency") o.concurrency = std::stoi(next());
        else if (a == "--burst") o.burst = std::stoi(next());
        else if (a == "--relay-pid") o.relayPid = std::stoi(next());
        else if (a == "--secure-address") o.secureAddress = next();
        else if (a == "--secure-relay-pid") o.secureRelayPid = std::stoi(next());
        else if (a == "--rounds") o.rounds = std::stoi(next());
        else if (a == "--seconds") o.seconds = std::stod(next());
        else if (a == "--secure") o.secure = true;
    }
    return o;
}

key publicOf(const key& priv) { return key{*base::x25519Public(priv.bytes)}; }

// TLS settings shared by every login of this process, made once: a node makes them once per run,
// and building a root store per login would measure the load generator, not the relay.
std::shared_ptr<asio::ssl::context> clientSettings() {
    static auto ctx = [] {
        const char* ca = std::getenv("CORVANE_CA_FILE");
        return std::move(*corvane::clientTlsContext(ca ? ca : ""));
    }();
    return ctx;
}

std::string sessionToken() {
    const char* t = std::getenv("CORVANE_SESSION_TOKEN");
    return t ? t : "";
}

// Where the next node connects from. The relays bound admissions and logins per source address,
// so thousands of nodes from 127.0.0.1 would measure those bounds; against a loopback relay each
// node takes an address of its own in 127.1.0.0/16 (all of 127.0.0.0/8 is local on Linux).
std::optional<asio::ip::address> nextSource(const asio::ip::address& relay) {
    static std::atomic<std::uint32_t> next{0};
    if (!relay.is_v4() || !relay.is_loopback()) return std::nullopt;
    const std::uint32_t n = next.fetch_add(1) % (255 * 254);
    return asio::ip::address_v4(0x7f010000u | (n / 254) << 8 | (n % 254 + 1));
}

asio::ip::tcp::endpoint endpointOf(const std::string& address) {
    auto colon = address.rfind(':');
    return {asio::ip::make_address(address.substr(0, colon)),
            static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)))};
}

// A registered node: by the plain hello, or by the secure login.
asio::awaitable<std::unique_ptr<relayStream>> connectNode(std::string address, key priv, bool secure) {
    const auto ep = endpointOf(address);
    const auto from = nextSource(ep.address());
    if (secure) {
        auto dial = corvane::secureConnect(clientSettings(), address, priv, sessionToken(), base::systemClock(), from);
        auto s = co_await std::move(dial);
        if (!s) {
            std::fprintf(stderr, "login failed: %s\n", s.error().message().c_str());
            co_return nullptr;
        }
        co_return std::make_unique<relayStream>(std::move(*s));
    }
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket sock(ex, ep.protocol());
    if (from) sock.bind({*from, 0});
    auto [ec] = co_await sock.async_connect(ep, as_tuple(asio::use_awaitable));
    if (ec) co_return nullptr;
    sock.set_option(asio::ip::tcp::no_delay(true));
    auto pub = publicOf(priv);
    co_await asio::async_write(sock, asio::buffer(pub.bytes), as_tuple(asio::use_awaitable));
    co_return std::make_unique<relayStream>(std::move(sock));
}

// --- account service: HTTP/1.1 keep-alive, 200 with an empty body for every request ---

asio::awaitable<void> serveHttp(asio::ip::tcp::socket s) {
    std::string in;
    char buf[8192];
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        if (ec) co_return;
        in.append(buf, n);
        for (;;) {
            auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) break;
            std::size_t length = 0;
            auto cl = in.find("Content-Length:");
            if (cl == std::string::npos) cl = in.find("content-length:");
            if (cl != std::string::npos && cl < end) length = std::stoul(in.substr(cl + 15));
            if (in.size() < end + 4 + length) break;
            in.erase(0, end + 4 + length);
            static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(reply), as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    }
}

int service(const options& o) {
    asio::io_context io;
    asio::ip::tcp::acceptor ln(io, {asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(o.port)});
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (;;) {
            auto [ec, s] = co_await ln.async_accept(as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(io, serveHttp(std::move(s)), asio::detached);
        }
    }, asio::detached);
    io.run();
    return 0;
}

// --- logins ---

// CPU seconds (user + system) a process has used so far.
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i == 14 || i == 15) ticks += std::stod(f);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}


struct loginTally {
    std::atomic<int> done{0}, failed{0};
};

asio::awaitable<void> loginWorker(std::string address, std::atomic<int>& next, int count, loginTally& tally) {
    while (next.fetch_add(1) < count) {
        auto node = connectNode(address, key{base::randomKey()}, true);
        auto s = co_await std::move(node);
        if (!s) ++tally.failed;
        ++tally.done;
        // The node leaves at once: a burst of logins, not of connections.
    }
}

// Runs `count` logins, `concurrency` at a time, on a thread of its own; returns the seconds taken.
double runLogins(const std::string& address, int count, int concurrency, loginTally& tally) {
    asio::io_context io;
    std::atomic<int> next{0};
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(io, loginWorker(address, next, count, tally), asio::detached);
    auto start = steady::now();
    io.run();
    return std::chrono::duration<double>(steady::now() - start).count();
}

int logins(const options& o) {
    loginTally tally;
    double c0 = o.relayPid ? cpuSeconds(o.relayPid) : 0;
    double took = runLogins(o.address, o.count, o.concurrency, tally);
    std::printf("logins: %d in %.2f s = %.0f/s (%d failed, %d at a time)", o.count, took, o.count / took,
                tally.failed.load(), o.concurrency);
    if (o.relayPid) {
        double cpu = cpuSeconds(o.relayPid) - c0;
        std::printf("; relay CPU %.2f s = %.0f logins per relay CPU second", cpu, o.count / cpu);
    }
    std::printf("\n");
    return tally.failed ? 1 : 0;
}

// --- throughput ---

struct flow {
    std::atomic<std::uint64_t> bytes{0};
    bool stop = false;
};

asio::awaitable<void> sender(relayStream& s, key to, int size, flow& f) {
    std::vector<std::uint8_t> payload(size, 0x5a);
    auto one = *corvane::encodeFrame(corvane::frameData, to, payload);
    std::vector<std::uint8_t> batch;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, 256 * 1024 / one.size()); ++i)
        batch.insert(batch.end(), one.begin(), one.end());
    while (!f.stop) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(batch), as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

asio::awaitable<void> receiver(relayStream& s, flow& f) {
    std::vector<std::uint8_t> buf(1 << 20);
    while (!f.stop) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), as_tuple(asio::use_awaitable));
        if (ec) co_return;
        f.bytes += n;
    }
}

// What one window of forwarding measured.
struct window {
    double bytesPerSecond = 0, relayCpu = 0, ownCpu = 0;
};

// Two nodes exchanging frames through the relay at `address`, each on a thread of its own so the
// generator's own TLS work spreads over both cores. Measures an idle window of `seconds`, then, with
// `burst` > 0, a window during that many secure logins; the flows end before it returns.
struct flowRun {
    window idle, burst;
    double burstSeconds = 0;
    int burstFailed = 0;
    bool ok = false;
};

flowRun runFlows(const std::string& address, bool secure, int size, double seconds, int relayPid, int burst) {
    flowRun out;
    asio::io_context ioA, ioB;
    key ka{base::randomKey()}, kb{base::randomKey()};
    std::unique_ptr<relayStream> a, b;
    auto connect = [&](asio::io_context& io, const key& k, std::unique_ptr<relayStream>& into) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            auto c = connectNode(address, k, secure);
            into = co_await std::move(c);
        }, asio::detached);
        io.run();
        io.restart();
    };
    connect(ioB, kb, b);
    connect(ioA, ka, a);
    if (!a || !b) return out;
    flow f;
    asio::co_spawn(ioA, sender(*a, publicOf(kb), size, f), asio::detached);
    asio::co_spawn(ioB, sender(*b, publicOf(ka), size, f), asio::detached);
    asio::co_spawn(ioA, receiver(*a, f), asio::detached);
    asio::co_spawn(ioB, receiver(*b, f), asio::detached);
    std::thread loopA([&] { ioA.run(); }), loopB([&] { ioB.run(); });

    auto measure = [&](auto&& during) {
        auto b0 = f.bytes.load();
        double c0 = relayPid ? cpuSeconds(relayPid) : 0;
        double g0 = cpuSeconds(static_cast<int>(::getpid()));
        auto t0 = steady::now();
        during();
        double took = std::chrono::duration<double>(steady::now() - t0).count();
        double cpu = relayPid ? cpuSeconds(relayPid) - c0 : 0;
        double own = cpuSeconds(static_cast<int>(::getpid())) - g0;
        return window{(f.bytes.load() - b0) / took, cpu / took, own / took};
    };
    std::this_thread::sleep_for(500ms);
    out.idle = measure([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
    if (burst > 0) {
        loginTally tally;
        out.burst = measure([&] { out.burstSeconds = runLogins(address, burst, 64, tally); });
        out.burstFailed = tally.failed.load();
    }
    f.stop = true;
    ioA.stop();
    ioB.stop();
    loopA.join();
    loopB.join();
    out.ok = true;
    return out;
}

void report(const char* label, int size, const window& w, bool withRelay) {
    double frames = w.bytesPerSecond / static_cast<double>(corvane::frameHeaderSize + size);
    double mb = frames * size / 1e6;
    std::printf("%-8s payload %5d B: %9.0f frames/s %7.1f MB/s", label, size, frames, mb);
    if (withRelay && w.relayCpu > 0) std::printf("  relay CPU %3.0f%% (%6.1f MB per CPU s)", w.relayCpu * 100, mb / w.relayCpu);
    std::printf("  generator CPU %3.0f%%\n", w.ownCpu * 100);
}

double payloadMBps(const window& w, int size) {
    return w.bytesPerSecond / static_cast<double>(corvane::frameHeaderSize + size) * size / 1e6;
}

int throughput(const options& o) {
    auto r = runFlows(o.address, o.secure, o.size, o.seconds, o.relayPid, o.burst);
    if (!r.ok) return 1;
    report(o.secure ? "secure" : "plain", o.size, r.idle, o.relayPid != 0);
    if (o.burst > 0) {
        report("burst", o.size, r.burst, o.relayPid != 0);
        std::printf("during %d logins (%.0f/s, %d failed): %.2f x the idle rate\n", o.burst, o.burst / r.burstSeconds,
                    r.burstFailed, r.burst.bytesPerSecond / r.idle.bytesPerSecond);
    }
    return 0;
}

// Plain and secure forwarding in turns, so both see the same machine; the median of the rounds'
// ratios, since other work on a shared machine moves single windows a lot.
int compare(const options& o) {
    std::vector<double> ratios;
    for (int round = 1; round <= o.rounds; ++round) {
        auto plain = runFlows(o.address, false, o.size, o.seconds, o.relayPid, 0);
        auto secure = runFlows(o.secureAddress, true, o.size, o.seconds, o.secureRelayPid, 0);
        if (!plain.ok || !secure.ok) return 1;
        double p = payloadMBps(plain.idle, o.size), s = payloadMBps(secure.idle, o.size);
        ratios.push_back(s / p);
        std::printf("round %d\n", round);
        report("plain", o.size, plain.idle, o.relayPid != 0);
        report("secure", o.size, secure.idle, o.secureRelayPid != 0);
        std::printf("         secure / plain = %.2f\n", s / p);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf("median of %d rounds: secure / plain = %.2f (lowest %.2f, highest %.2f)\n", o.rounds,
                ratios[ratios.size() / 2], ratios.front(), ratios.back());
    return 0;
}

// --- idle ---

int idle(const options& o) {
    asio::io_context io;
    std::vector<std::unique_ptr<relayStream>> nodes;
    std::atomic<int> next{0};
    for (int w = 0; w < 32; ++w)
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            while (next.fetch_add(1) < o.count) {
                auto node = connectNode(o.address, key{base::randomKey()}, o.secure);
                auto s = co_await std::move(node);
                if (s) nodes.push_back(std::move(s));
            }
        }, asio::detached);
    io.run();
    std::printf("%zu idle %s nodes connected\n", nodes.size(), o.secure ? "secure" : "plain");
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {}
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto o = parse(argc, argv);
    if (o.mode == "service") return service(o);
    if (o.mode == "throughput") return throughput(o);
    if (o.mode == "compare") return compare(o);
    if (o.mode == "logins") return logins(o);
    if (o.mode == "idle") return idle(o);
    std::fprintf(stderr, "usage: secure_relay_load service|throughput|logins|idle [options]\n");
    return 2;
}
