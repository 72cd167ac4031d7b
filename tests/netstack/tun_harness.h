// A Linux kernel peer for the stack: a TUN device in a private network namespace, and an impaired path
// (loss, rate limit, delay) between the device and whatever handles its packets. Header-only so the kernel
// benchmarks can share it. Linux only, needs root.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"

namespace tunlab {

using packetFn = std::function<void(std::span<const std::uint8_t>)>;
using clock = std::chrono::steady_clock;

// Why the kernel tests cannot run here, or an empty string when they can.
inline std::string unavailableReason() {
    if (::geteuid() != 0) return "needs root (network namespaces and a TUN device)";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun";
    return {};
}

inline base::status writeFile(const std::string& path, const std::string& value) {
    std::ofstream f(path);
    if (!f) return base::fail("cannot open " + path);
    f << value;
    f.flush();
    if (!f) return base::fail("cannot write " + path);
    return {};
}

// A file descriptor that closes itself.
class fileHandle {
public:
    fileHandle() = default;
    explicit fileHandle(int fd) : fd_(fd) {}
    fileHandle(fileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    fileHandle& operator=(fileHandle&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~fileHandle() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

inline base::error systemError(const std::string& what) {
    return base::wrap(what, base::error(std::error_code(errno, std::system_category())));
}

// A fresh network namespace for the calling thread. Sockets and devices made while the thread is inside stay in
// it; the destructor moves the thread back to where it was before. The namespace itself disappears once nothing
// (socket, device descriptor, thread) refers to it any more.
class netNamespace {
public:
    static base::result<netNamespace> create() {
        netNamespace ns;
        ns.home_ = fileHandle(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (ns.home_.get() < 0) return base::fail(systemError("open own network namespace"));
        if (::unshare(CLONE_NEWNET) != 0) return base::fail(systemError("unshare(CLONE_NEWNET)"));
        ns.self_ = fileHandle(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
        if (ns.self_.get() < 0) return base::fail(systemError("open new network namespace"));
        return ns;
    }
    netNamespace() = default;
    netNamespace(netNamespace&&) noexcept = default;
    netNamespace& operator=(netNamespace&&) noexcept = default;
    ~netNamespace() {
        if (home_.get() >= 0) (void)::setns(home_.get(), CLONE_NEWNET);
    }

    // Makes the calling thread enter this namespace until the returned guard ends.
    class scope {
    public:
        explicit scope(int target) : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
            (void)::setns(target, CLONE_NEWNET);
        }
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;
        ~scope() {
            if (previous_.get() >= 0) (void)::setns(previous_.get(), CLONE_NEWNET);
        }

    private:
        fileHandle previous_;
    };
    [[nodiscard]] scope enter() const { return scope(self_.get()); }

private:
    fileHandle home_;
    fileHandle self_;
};

// Kernel settings for the namespace the thread is in, applied before the device exists: no duplicate address
// detection, no router solicitations and no link-local address, so the kernel sends nothing of its own on the
// link; TCP without metrics caching or ECN. Congestion control is chosen per socket.
inline base::status configureKernel() {
    const std::pair<const char*, const char*> settings[] = {
        {"/proc/sys/net/ipv6/conf/default/accept_dad", "0"},
        {"/proc/sys/net/ipv6/conf/default/router_solicitations", "0"},
        {"/proc/sys/net/ipv6/conf/default/addr_gen_mode", "1"},
        {"/proc/sys/net/ipv4/tcp_no_metrics_save", "1"},
        {"/proc/sys/net/ipv4/tcp_ecn", "0"},
    };
    for (const auto& [path, value] : settings) {
        if (auto s = writeFile(path, value); !s) return s;
    }
    return {};
}

inline base::status setInterfaceUp(int sock, const std::string& name, bool up) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return base::fail(systemError("SIOCGIFFLAGS " + name));
    if (up)
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    else
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    if (::ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return base::fail(systemError("SIOCSIFFLAGS " + name));
    return {};
}

// The kernel's structure for adding an IPv6 address by ioctl (linux/ipv6.h clashes with netinet/in.h).
struct in6Ifreq {
    in6_addr addr;
    std::uint32_t prefixLength;
    int ifindex;
};

inline in6_addr toIn6(const std::array<std::uint8_t, 16>& a) {
    in6_addr r{};
    std::memcpy(&r, a.data(), 16);
    return r;
}

inline std::array<std::uint8_t, 16> parseAddress(const char* text) {
    std::array<std::uint8_t, 16> a{};
    (void)::inet_pton(AF_INET6, text, a.data());
    return a;
}

// A route to one more address through a device of the namespace the thread is in.
inline base::status addHostRoute(const std::string& device, const std::array<std::uint8_t, 16>& peer) {
    fileHandle sock(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return base::fail(systemError("socket"));
    const unsigned index = ::if_nametoindex(device.c_str());
    if (index == 0) return base::fail(systemError("if_nametoindex"));
    in6_rtmsg route{};
    route.rtmsg_dst = toIn6(peer);
    route.rtmsg_dst_len = 128;
    route.rtmsg_ifindex = static_cast<int>(index);
    route.rtmsg_flags = RTF_UP | RTF_HOST;
    route.rtmsg_metric = 1;
    if (::ioctl(sock.get(), SIOCADDRT, &route) != 0) return base::fail(systemError("add route"));
    return {};
}

// A TUN device (raw IPv6 packets, no extra header) in the namespace the thread is in, up, MTU 1280, with the
// kernel's address `local` and a host route to `peer` through it. The descriptor is non-blocking.
class tunDevice {
public:
    static base::result<tunDevice> create(const std::string& name, const std::array<std::uint8_t, 16>& local,
                                          const std::array<std::uint8_t, 16>& peer, int mtu = 1280) {
        tunDevice dev;
        dev.name_ = name;
        dev.fd_ = fileHandle(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (dev.fd_.get() < 0) return base::fail(systemError("open /dev/net/tun"));
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (::ioctl(dev.fd_.get(), TUNSETIFF, &ifr) != 0) return base::fail(systemError("TUNSETIFF"));

        fileHandle sock(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (sock.get() < 0) return base::fail(systemError("socket"));
        if (auto s = setInterfaceUp(sock.get(), "lo", true); !s) return base::fail(s.error());

        ifreq mtuReq{};
        std::strncpy(mtuReq.ifr_name, name.c_str(), IFNAMSIZ - 1);
        mtuReq.ifr_mtu = mtu;
        if (::ioctl(sock.get(), SIOCSIFMTU, &mtuReq) != 0) return base::fail(systemError("SIOCSIFMTU"));
        // The default queue of 500 drops bursts whenever the test's loop is slow to read.
        ifreq qlen{};
        std::strncpy(qlen.ifr_name, name.c_str(), IFNAMSIZ - 1);
        qlen.ifr_qlen = 10000;
        if (::ioctl(sock.get(), SIOCSIFTXQLEN, &qlen) != 0) return base::fail(systemError("SIOCSIFTXQLEN"));
        if (auto s = setInterfaceUp(sock.get(), name, true); !s) return base::fail(s.error());

        const unsigned index = ::if_nametoindex(name.c_str());
        if (index == 0) return base::fail(systemError("if_nametoindex"));
        in6Ifreq addr{toIn6(local), 128, static_cast<int>(index)};
        if (::ioctl(sock.get(), SIOCSIFADDR, &addr) != 0) return base::fail(systemError("add address"));

        if (auto s = addHostRoute(name, peer); !s) return base::fail(s.error());

        // The address can stay tentative for a moment after it is added; wait until sockets can bind to it.
        sockaddr_in6 probe{};
        probe.sin6_family = AF_INET6;
        probe.sin6_addr = toIn6(local);
        for (int attempt = 0;; ++attempt) {
            fileHandle s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            if (::bind(s.get(), reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0) break;
            if (attempt == 300) return base::fail(systemError("address never became usable"));
            ::usleep(10000);
        }
        return dev;
    }

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    fileHandle fd_;
    std::string name_;
};

// What one direction of the path does to packets, in this order: random loss, a rate limit whose queue is
// bounded in time (tail drop), then a fixed delay. Zero means "off" for each figure.
struct pathSettings {
    std::chrono::microseconds delay{0};
    double loss = 0;            // probability, 0..1
    double rateMbit = 0;        // 0: unlimited
    std::chrono::milliseconds queueLimit{50};
    std::size_t burstBytes = 0;  // token bucket depth; 0: one millisecond of rate, at least two packets
};

struct pathCounters {
    std::uint64_t packets = 0, bytes = 0, lost = 0, filtered = 0, shapedDrop = 0, delivered = 0;
};

// One direction of an impaired path. Packets that survive reach the sink in order; those released together
// reach it within one handler, so a receiving stack sees them as one batch.
class pathDirection {
public:
    pathDirection(asio::any_io_executor executor, pathSettings settings, std::uint64_t seed, packetFn sink)
        : settings_(settings), rng_(seed), timer_(executor), sink_(std::move(sink)) {
        if (settings_.rateMbit > 0) {
            bytesPerSecond_ = settings_.rateMbit * 1e6 / 8;
            double burst = settings_.burstBytes ? static_cast<double>(settings_.burstBytes) : bytesPerSecond_ / 1000;
            burst = std::max(burst, 2.0 * 1280);
            burstTime_ = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(burst / bytesPerSecond_));
        }
    }
    pathDirection(const pathDirection&) = delete;
    pathDirection& operator=(const pathDirection&) = delete;

    // Called with every packet that enters the path; returning true drops it (targeted losses in tests).
    std::function<bool(std::span<const std::uint8_t>)> filter;

    void send(std::span<const std::uint8_t> packet) {
        if (stopped_) return;  // a stack being torn down may still emit a last segment
        ++counters_.packets;
        counters_.bytes += packet.size();
        if (filter && filter(packet)) {
            ++counters_.filtered;
            return;
        }
        if (settings_.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < settings_.loss) {
            ++counters_.lost;
            return;
        }
        const auto now = clock::now();
        auto departure = now;
        if (bytesPerSecond_ > 0) {
            const auto start = std::max(lastDeparture_, now - burstTime_);
            const auto finish = start + std::chrono::duration_cast<clock::duration>(
                                            std::chrono::duration<double>(packet.size() / bytesPerSecond_));
            if (finish - now > settings_.queueLimit) {
                ++counters_.shapedDrop;
                return;
            }
            lastDeparture_ = finish;
            departure = std::max(now, finish);
        }
        const auto release = departure + settings_.delay;
        if (release <= now && queue_.empty()) {
            ++counters_.delivered;
            sink_(packet);
            return;
        }
        queue_.push_back({release, std::vector<std::uint8_t>(packet.begin(), packet.end())});
        if (queue_.size() == 1) arm();
    }

    void stop() {
        stopped_ = true;
        timer_.cancel();
        queue_.clear();
    }
    [[nodiscard]] const pathCounters& counters() const { return counters_; }

private:
    struct queued {
        clock::time_point release;
        std::vector<std::uint8_t> data;
    };

    void arm() {
        timer_.expires_at(queue_.front().release);
        timer_.async_wait([this](std::error_code ec) {
            if (ec || stopped_) return;
            const auto now = clock::now();
            while (!queue_.empty() && queue_.front().release <= now) {
                auto item = std::move(queue_.front());
                queue_.pop_front();
                ++counters_.delivered;
                sink_(item.data);
                if (stopped_) return;
            }
            if (!queue_.empty()) arm();
        });
    }

    pathSettings settings_;
    std::mt19937_64 rng_;
    asio::steady_timer timer_;
    packetFn sink_;
    double bytesPerSecond_ = 0;
    clock::duration burstTime_{};
    clock::time_point lastDeparture_{};
    std::deque<queued> queue_;
    pathCounters counters_;
    bool stopped_ = false;
};

// Reads every packet the kernel sends on a TUN device and hands it on; writes packets into the device.
class tunPort {
public:
    tunPort(asio::any_io_executor executor, int fd, packetFn onPacket)
        : fd_(fd), wait_(executor, ::dup(fd)), onPacket_(std::move(onPacket)) {}
    tunPort(const tunPort&) = delete;
    tunPort& operator=(const tunPort&) = delete;

    void start() { arm(); }
    void stop() {
        stopped_ = true;
        std::error_code ignored;
        wait_.cancel(ignored);
    }

    // Writes one packet into the kernel; a full queue drops it, as a link would.
    void write(std::span<const std::uint8_t> packet) {
        if (::write(fd_, packet.data(), packet.size()) < 0) ++writeErrors_;
    }
    [[nodiscard]] std::uint64_t writeErrors() const { return writeErrors_; }

private:
    void arm() {
        wait_.async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code ec) {
            if (ec || stopped_) return;
            // Everything readable now goes on in this handler: one batch for the receiver.
            for (int i = 0; i < 512 && !stopped_; ++i) {
                const auto n = ::read(fd_, buffer_.data(), buffer_.size());
                if (n <= 0) break;
                onPacket_(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
            }
            if (!stopped_) arm();
        });
    }

    int fd_;
    asio::posix::stream_descriptor wait_;
    packetFn onPacket_;
    std::array<std::uint8_t, 65536> buffer_{};
    std::uint64_t writeErrors_ = 0;
    bool stopped_ = false;
};

// One line per TCP segment ("kernel> S seq=.. ack=.. win=.. len=.. <mss 1220,ws 7,ts,sack>"), for reading a
// failing exchange; printed when CORVANE_TUN_TRACE is set.
inline std::string describeSegment(std::span<const std::uint8_t> p) {
    if (p.size() < 60 || (p[0] >> 4) != 6 || p[6] != 6) return "non-TCP packet of " + std::to_string(p.size()) + " bytes";
    const auto* t = p.data() + 40;
    auto be32 = [](const std::uint8_t* b) { return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3]; };
    const std::size_t headerLength = std::size_t(t[12] >> 4) * 4;
    const std::size_t ipPayload = std::size_t(p[4]) << 8 | p[5];
    std::string flags;
    const char* names = "FSRPAU";
    for (int i = 0; i < 6; ++i)
        if (t[13] & (1 << i)) flags += names[i];
    std::string out = flags + " " + std::to_string(t[0] << 8 | t[1]) + ">" + std::to_string(t[2] << 8 | t[3]) +
                      " seq=" + std::to_string(be32(t + 4)) + " ack=" + std::to_string(be32(t + 8)) +
                      " win=" + std::to_string(t[14] << 8 | t[15]) +
                      " len=" + std::to_string(ipPayload >= headerLength ? ipPayload - headerLength : 0);
    std::string options;
    for (std::size_t i = 20; i < headerLength && 40 + i < p.size();) {
        const std::uint8_t kind = t[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        if (i + 1 >= headerLength || t[i + 1] < 2) break;
        const std::uint8_t len = t[i + 1];
        if (kind == 2 && len == 4) options += ",mss " + std::to_string(t[i + 2] << 8 | t[i + 3]);
        else if (kind == 3 && len == 3) options += ",ws " + std::to_string(t[i + 2]);
        else if (kind == 4) options += ",sackOK";
        else if (kind == 5) options += ",sack " + std::to_string((len - 2) / 8);
        else if (kind == 8 && len == 10) options += ",ts " + std::to_string(be32(t + i + 2)) + " " + std::to_string(be32(t + i + 6));
        else options += ",opt" + std::to_string(kind);
        i += len;
    }
    if (!options.empty()) out += " <" + options.substr(1) + ">";
    return out;
}

inline bool traceWanted() {
    static const bool wanted = std::getenv("CORVANE_TUN_TRACE") != nullptr;
    return wanted;
}

inline void traceSegment(const char* direction, std::span<const std::uint8_t> p) {
    if (!traceWanted()) return;
    static const auto start = clock::now();
    std::fprintf(stderr, "%9.3f %s %s\n", std::chrono::duration<double>(clock::now() - start).count(), direction,
                 describeSegment(p).c_str());
}

// Both directions between a TUN device and a packet handler (our stack): `fromKernel` carries what the kernel
// sends, `toKernel` what the handler sends. Hand `send` to the handler as its output.
class tunPath {
public:
    tunPath(asio::any_io_executor executor, int tunFd, pathSettings fromKernelSettings, pathSettings toKernelSettings,
            std::uint64_t seed, packetFn deliver)
        : fromKernel(executor, fromKernelSettings, seed, std::move(deliver)),
          toKernel(executor, toKernelSettings, seed ^ 0x9e3779b97f4a7c15ULL,
                   [this](std::span<const std::uint8_t> p) { port_.write(p); }),
          port_(executor, tunFd, [this](std::span<const std::uint8_t> p) {
              traceSegment("kernel>", p);
              fromKernel.send(p);
          }) {
        port_.start();
    }
    tunPath(const tunPath&) = delete;
    tunPath& operator=(const tunPath&) = delete;

    void send(std::span<const std::uint8_t> packet) {
        traceSegment("ours>  ", packet);
        toKernel.send(packet);
    }
    void stop() {
        port_.stop();
        fromKernel.stop();
        toKernel.stop();
    }

    pathDirection fromKernel;
    pathDirection toKernel;

private:
    tunPort port_;
};

// Two TUN devices joined by an impaired path, for kernel-to-kernel baselines: `aToB` carries what device A's
// kernel sends.
class tunRelay {
public:
    tunRelay(asio::any_io_executor executor, int fdA, int fdB, pathSettings aToBSettings, pathSettings bToASettings,
             std::uint64_t seed)
        : aToB(executor, aToBSettings, seed, [this](std::span<const std::uint8_t> p) { portB_.write(p); }),
          bToA(executor, bToASettings, seed ^ 0x9e3779b97f4a7c15ULL,
               [this](std::span<const std::uint8_t> p) { portA_.write(p); }),
          portA_(executor, fdA, [this](std::span<const std::uint8_t> p) { aToB.send(p); }),
          portB_(executor, fdB, [this](std::span<const std::uint8_t> p) { bToA.send(p); }) {
        portA_.start();
        portB_.start();
    }
    tunRelay(const tunRelay&) = delete;
    tunRelay& operator=(const tunRelay&) = delete;

    void stop() {
        portA_.stop();
        portB_.stop();
        aToB.stop();
        bToA.stop();
    }

    pathDirection aToB;
    pathDirection bToA;

private:
    tunPort portA_;
    tunPort portB_;
};

// The kernel's TCP counters in the thread's namespace ("TcpExtTCPSACKDiscard", "TcpInCsumErrors", ...), as
// nstat names them.
inline std::map<std::string, std::int64_t> kernelCounters() {
    std::map<std::string, std::int64_t> out;
    for (const char* file : {"/proc/thread-self/net/snmp", "/proc/thread-self/net/netstat"}) {
        std::ifstream in(file);
        std::string header, values;
        while (std::getline(in, header) && std::getline(in, values)) {
            std::istringstream h(header), v(values);
            std::string prefix, name, value;
            h >> prefix;
            v >> value;  // the same prefix
            if (prefix.empty()) continue;
            prefix.pop_back();  // the colon
            while (h >> name && v >> value) {
                try {
                    out[prefix + name] = std::stoll(value);
                } catch (...) {
                }
            }
        }
    }
    return out;
}

}  // namespace tunlab
