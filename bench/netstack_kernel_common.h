// Pieces shared by the benchmarks that run our stack and the Linux kernel over an impaired path: the addresses,
// the path, a bulk sender, the kernel's listener, and CPU time read before and after a run.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/netstack/tun_harness.h"

namespace kernelbench {

using namespace std::chrono_literals;
using asio::ip::tcp;
constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

inline const auto senderAddress = tunlab::parseAddress("fd00::2");    // ours, or the sending kernel's
inline const auto receiverAddress = tunlab::parseAddress("fd00::1");  // always a kernel
constexpr std::uint16_t port = 5201;
constexpr double linkMbit = 100;

inline tcp::endpoint endpointOf(const std::array<std::uint8_t, 16>& a, std::uint16_t p) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(a.begin(), a.end(), b.begin());
    return {asio::ip::address_v6(b), p};
}

inline std::chrono::seconds runLength() {
    const char* s = std::getenv("CORVANE_KERNEL_BENCH_SECONDS");
    return std::chrono::seconds(s ? std::max(1, std::atoi(s)) : 10);
}

// Each direction: Bernoulli loss, then 100 Mbit/s with a 50 ms tail-drop queue, then half the round trip.
inline tunlab::pathSettings pathFor(int rttMs, double loss) {
    tunlab::pathSettings p;
    p.delay = std::chrono::microseconds(rttMs * 500);
    p.loss = loss;
    p.rateMbit = linkMbit;
    p.queueLimit = 50ms;
    return p;
}

inline std::uint64_t counter(const std::string& name) {
    auto c = tunlab::kernelCounters();
    return static_cast<std::uint64_t>(c[name]);
}

template <class Stream>
asio::awaitable<void> sendBulk(Stream& s, const bool& stop) {
    std::vector<std::uint8_t> block(256 * 1024, 0x5a);
    while (!stop) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(block), useTuple);
        if (ec) co_return;
    }
}

// The receiving kernel's listener; an error text, or empty.
inline std::string listen(tcp::acceptor& acceptor) {
    std::error_code ec;
    const auto at = endpointOf(receiverAddress, port);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec ? "listen: " + ec.message() : std::string();
}

// Runs the loop until `ready` or the limit; false on timeout.
inline bool runUntil(asio::io_context& ctx, const bool& ready, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready && std::chrono::steady_clock::now() < deadline) ctx.run_one_for(deadline - std::chrono::steady_clock::now());
    return ready;
}

// CPU time so far: the whole machine's (every core, kernel work included, from /proc/stat), this process's, and
// what every other process has spent (user space and system calls, their reaped children included; kernel
// threads excluded, since they may do this run's TCP work). The machine is shared: machine minus others is what
// this run cost, give or take kernel work that interrupts another process and is charged to it.
struct cpuTimes {
    double machine = 0;
    double process = 0;
    double others = 0;

    [[nodiscard]] double attributable() const { return machine - others; }
    friend cpuTimes operator-(const cpuTimes& a, const cpuTimes& b) {
        return {a.machine - b.machine, a.process - b.process, a.others - b.others};
    }
};

// utime + stime + cutime + cstime of one process in clock ticks; 0 for a kernel thread or one that is gone.
inline double processTicks(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string text;
    if (!std::getline(in, text)) return 0;
    // The command name may hold spaces and parentheses: fields resume after the last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> f;  // f[0] is field 3 (state)
    for (std::string v; fields >> v && f.size() < 15;) f.push_back(v);
    if (f.size() < 15) return 0;
    constexpr unsigned long kernelThread = 0x00200000;  // PF_KTHREAD
    if (std::stoul(f[6]) & kernelThread) return 0;
    return std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
}

inline cpuTimes cpuNow() {
    cpuTimes t;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::ifstream stat("/proc/stat");
    std::string line;
    if (std::getline(stat, line)) {
        std::istringstream in(line);
        std::string label;
        std::vector<double> ticks;
        in >> label;
        for (double v; in >> v;) ticks.push_back(v);
        // user nice system idle iowait irq softirq steal (guest time is already in user)
        double busy = 0;
        for (std::size_t i : {0u, 1u, 2u, 5u, 6u, 7u}) busy += i < ticks.size() ? ticks[i] : 0;
        t.machine = busy / tick;
    }
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name == self || name.find_first_not_of("0123456789") != std::string::npos) continue;
        t.others += processTicks(entry.path().string() + "/stat") / tick;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& v) { return static_cast<double>(v.tv_sec) + static_cast<double>(v.tv_usec) / 1e6; };
    t.process = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return t;
}

}  // namespace kernelbench
