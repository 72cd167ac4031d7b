// A wireguard-go peer in a fresh network namespace and our engine, over the plain UDP transport,
// inside the same namespace. Needs root, /dev/net/tun, `ip netns`, wireguard-go and wg; tests
// skip otherwise.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/icmp.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <fstream>
#include <iostream>

#include "base/crypto.h"
#include "base/x25519.h"
#include "base/hex.h"
#include "wg/device.h"
#include "testing/loop.h"
#include "wg/udp_bind.h"

namespace wgtest {

using namespace std::chrono_literals;

// This address goes on wireguard-go's interface with a /64, so the kernel routes anything for
// fd00:cafe::2, in the same prefix, into the tunnel.
inline const char* const refAddress = "fd00:cafe::1";
inline const char* const ourAddress = "fd00:cafe::2";

// The string goes through the shell, so builtins such as "command -v" work and arguments are not
// quoted. Output is dropped; only exit status 0 counts as success.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A 32-byte key becomes 44 characters. EVP_EncodeBlock also writes a terminating NUL, which fits
// the buffer and is not counted in n.
inline std::string base64(const base::bytes32& k) {
    unsigned char out[64];
    int n = EVP_EncodeBlock(out, k.data(), static_cast<int>(k.size()));
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

inline std::array<std::uint8_t, 16> v6(const char* text) { return asio::ip::make_address_v6(text).to_bytes(); }

// Expects a full IPv6 header without extension headers, at least 40 bytes, and a checksum field
// that is still zero, since that field is summed with the rest.
inline std::uint16_t icmpv6Checksum(std::span<const std::uint8_t> packet) {
    // Pseudo-header: source, destination, upper-layer length, next header 58.
    std::uint32_t sum = 0;
    // Sums big-endian 16-bit words; an odd last byte counts as the high half, so 0xab adds 0xab00.
    auto add = [&](std::span<const std::uint8_t> b) {
        for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += std::uint32_t(b[i] << 8 | b[i + 1]);
        if (b.size() % 2) sum += std::uint32_t(b.back() << 8);
    };
    add(packet.subspan(8, 32));
    std::size_t len = packet.size() - 40;
    // The 32-bit length is added as two 16-bit halves. An ICMPv6 message of 60 bytes adds 0 + 60 +
    // 58 = 118.
    sum += static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xffff) + 58;
    add(packet.subspan(40));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The body starts right after the checksum, so it must begin with the identifier and sequence
// number. A 56-byte body gives a payload length of 60 and a packet of 100 bytes.
inline std::vector<std::uint8_t> echo(std::uint8_t type, const std::array<std::uint8_t, 16>& src,
                               const std::array<std::uint8_t, 16>& dst, std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> p(40 + 4 + body.size());
    p[0] = 0x60;
    base::storeBe16(p.data() + 4, static_cast<std::uint16_t>(4 + body.size()));
    p[6] = 58;
    p[7] = 64;
    std::copy(src.begin(), src.end(), p.begin() + 8);
    std::copy(dst.begin(), dst.end(), p.begin() + 24);
    p[40] = type;
    std::copy(body.begin(), body.end(), p.begin() + 44);
    // Must come last: the checksum covers the addresses, type and body, and relies on its own two
    // bytes being zero until now.
    base::storeBe16(p.data() + 42, icmpv6Checksum(p));
    return p;
}

// The smallest virtual interface that answers ICMPv6 echo requests to its address.
struct echoInterface : wg::tunInterface {
    asio::io_context& io;
    // Set after construction, because the device itself needs a reference to this interface first.
    // It must be set before an echo request is delivered.
    wg::device* dev = nullptr;
    std::vector<std::vector<std::uint8_t>> received;
    std::size_t echoRequestsAnswered = 0;

    // When set, every packet goes here instead (a real stack behind the engine).
    std::function<void(std::span<const std::uint8_t>)> forward;
    // Called when the engine has room again after it reported full.
    std::function<void()> resume;

    explicit echoInterface(asio::io_context& io) : io(io) {}
    void resumeOutput() override {
        if (resume) resume();
    }
    // Without forward, each packet is recorded, and valid echo requests to our address are
    // answered. With forward set, neither received nor echoRequestsAnswered changes.
    void deliver(std::span<const std::uint8_t> p) override {
        if (forward) {
            forward(p);
            return;
        }
        received.emplace_back(p.begin(), p.end());
        // 48 bytes is the IPv6 header plus the 8-byte echo header; testing the size first keeps
        // the later indexing in range.
        if (p.size() < 48 || p[0] >> 4 != 6 || p[6] != 58 || p[40] != 128) return;
        if (!std::equal(p.begin() + 24, p.begin() + 40, v6(ourAddress).begin())) return;
        std::array<std::uint8_t, 16> src;
        std::copy(p.begin() + 8, p.begin() + 24, src.begin());
        // Offset 44 keeps the identifier, sequence number and data, which a reply must return
        // unchanged.
        auto reply = echo(129, v6(ourAddress), src, p.subspan(44));
        ++echoRequestsAnswered;
        // Posted so that the device is not re-entered from inside its own deliver call. The
        // handler owns a copy of the reply, as p is only borrowed.
        asio::post(io, [this, reply] { dev->sendPacket(reply); });
    }
};

// The UDP transport with a record of every datagram the engine sent through it.
struct recordingUdpBind final : wg::bind {
    // Tests may send through inner directly; those datagrams do not appear in sent.
    wg::udpBind inner;
    std::vector<std::vector<std::uint8_t>> sent;

    explicit recordingUdpBind(asio::any_io_executor ex) : inner(std::move(ex)) {}
    int batchSize() const override { return inner.batchSize(); }
    base::status close() override { return inner.close(); }
    base::result<wg::openResult> open(std::uint16_t port) override { return inner.open(port); }
    base::result<wg::endpointPtr> parseEndpoint(std::string_view text) override { return inner.parseEndpoint(text); }
    asio::awaitable<base::status> send(std::span<const std::span<const std::uint8_t>> bufs,
                                       wg::endpointPtr ep) override {
        // Copied before the inner send is awaited, so a datagram is on record even if sending it
        // fails.
        for (auto b : bufs) sent.emplace_back(b.begin(), b.end());
        co_return co_await inner.send(bufs, std::move(ep));
    }
    base::status setMark(std::uint32_t mark) override { return inner.setMark(mark); }
};

// SetUp builds the namespace, the wireguard-go process and the engine, but neither side knows the
// other until the test calls configureReference. Engine work runs on io, which the tests drive
// through runUntil.
class interopFixture : public ::testing::Test {
protected:
    std::string ns, iface, dir;
    // The -1 here and in originalNs marks a step not reached, so TearDown can follow a skipped or
    // half-finished SetUp.
    pid_t refPid = -1;
    int originalNs = -1;
    base::bytes32 refPriv{}, ourPriv{}, psk{};
    // Added to the engine's clock; increasing it ages sessions without waiting.
    std::chrono::steady_clock::duration clockOffset{};
    // Declared before bind, tun and dev, so it is destroyed after them.
    asio::io_context io;
    std::unique_ptr<recordingUdpBind> bind;
    std::unique_ptr<echoInterface> tun;
    std::unique_ptr<wg::device> dev;
    std::vector<std::string> logs;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and TUN";
        if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
        if (!run("command -v wireguard-go") || !run("command -v wg")) GTEST_SKIP() << "wireguard-go or wg missing";
        ns = "cvwg" + std::to_string(getpid());
        // Linux allows 15 characters in an interface name; the remainder keeps this to at most 9.
        // Process 1234567 gives cvwg34567.
        iface = "cvwg" + std::to_string(getpid() % 100000);
        if (!run("ip netns add " + ns)) GTEST_SKIP() << "cannot create a network namespace";
        // A new namespace starts with loopback down, and both UDP endpoints talk over 127.0.0.1.
        ASSERT_TRUE(run("ip -n " + ns + " link set lo up"));
        dir = std::filesystem::temp_directory_path() / ns;
        std::filesystem::create_directories(dir);

        refPid = fork();
        if (refPid == 0) {
            // Keeps wireguard-go from going to the background, so refPid stays the process that
            // TearDown signals and reaps.
            setenv("WG_PROCESS_FOREGROUND", "1", 1);
            setenv("LOG_LEVEL", "verbose", 1);
            int log = ::open((dir + "/ref.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            execlp("ip", "ip", "netns", "exec", ns.c_str(), "wireguard-go", iface.c_str(), nullptr);
            // Reached only if exec fails; _exit leaves without running the parent's exit handlers
            // in the child.
            _exit(127);
        }
        ASSERT_GT(refPid, 0);
        bool ready = false;
        // Polls until wg can query the interface: 100 tries with 50 ms pauses, about 5 seconds
        // plus the time of the commands.
        for (int i = 0; i < 100 && !ready; ++i) {
            ready = run("ip netns exec " + ns + " wg show " + iface);
            if (!ready) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(ready) << "wireguard-go did not come up";

        refPriv = base::randomKey();
        ourPriv = base::randomKey();
        psk = base::randomKey();
        write("ref.key", base64(refPriv));
        write("psk", base64(psk));
        // nodad skips duplicate address detection, so the address can be used at once.
        ASSERT_TRUE(run("ip -n " + ns + " addr add " + refAddress + "/64 dev " + iface + " nodad"));
        ASSERT_TRUE(run("ip -n " + ns + " link set " + iface + " up"));

        // Join the namespace for the rest of the test: our sockets live there.
        originalNs = ::open("/proc/self/ns/net", O_RDONLY);
        int target = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY);
        ASSERT_GE(target, 0);
        // setns moves only the calling thread, so the sockets must be opened on this thread, after
        // this point.
        ASSERT_EQ(setns(target, CLONE_NEWNET), 0);
        ::close(target);

        bind = std::make_unique<recordingUdpBind>(io.get_executor());
        tun = std::make_unique<echoInterface>(io);
        wg::deviceOptions options;
        options.clock = [this] { return std::chrono::steady_clock::now() + clockOffset; };
        dev = std::make_unique<wg::device>(
            io.get_executor(), *tun, *bind,
            wg::logger(wg::logger::debugging, "wg: ", [this](std::string_view l) { logs.emplace_back(l); }),
            options);
        // Closes the circle: the device was built with a reference to tun, and tun needs the
        // device to send its replies.
        tun->dev = dev.get();
        ASSERT_TRUE(dev->set("private_key=" + base::hexEncode(ourPriv) + "\n"));
        ASSERT_TRUE(dev->up());
        ASSERT_NE(dev->listenPort(), 0);
    }

    void TearDown() override {
        if (HasFailure() && !dir.empty()) {
            std::ifstream log(dir + "/ref.log");
            std::string line;
            while (std::getline(log, line)) std::cerr << "wireguard-go: " << line << "\n";
            for (const auto& l : logs) std::cerr << "engine: " << l << "\n";
        }
        // The device goes first because it holds references to both bind and tun.
        dev.reset();
        bind.reset();
        if (originalNs >= 0) {
            // Leaves the test namespace, so that this process no longer keeps it alive and the
            // next test starts from the original one.
            setns(originalNs, CLONE_NEWNET);
            ::close(originalNs);
        }
        if (refPid > 0) {
            kill(refPid, SIGTERM);
            waitpid(refPid, nullptr, 0);
        }
        if (!ns.empty()) run("ip netns del " + ns);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    void write(const std::string& name, const std::string& text) {
        // The stream is a temporary, so the file is flushed and closed before its permissions
        // change and before wg reads it.
        std::ofstream(dir + "/" + name) << text << "\n";
        std::filesystem::permissions(dir + "/" + name, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    // The reference's side: our key, the PSK, our tunnel address, optionally our endpoint.
    void configureReference(bool withEndpoint) {
        auto ourPub = base::x25519Public(ourPriv).value();
        std::string cmd = "ip netns exec " + ns + " wg set " + iface + " private-key " + dir + "/ref.key listen-port 51820 peer " +
                          base64(ourPub) + " preshared-key " + dir + "/psk allowed-ips " + ourAddress + "/128";
        // Without an endpoint the reference has nowhere to send a handshake, so the engine must
        // speak first. With one, either side can initiate.
        if (withEndpoint) cmd += " endpoint 127.0.0.1:" + std::to_string(dev->listenPort());
        ASSERT_TRUE(run(cmd));
        auto refPub = base::x25519Public(refPriv).value();
        // The engine takes keys in hex, while wg set takes base64 and reads secret keys from
        // files. The engine always gets the reference's endpoint.
        ASSERT_TRUE(dev->set("public_key=" + base::hexEncode(refPub) + "\npreshared_key=" + base::hexEncode(psk) +
                             "\nendpoint=127.0.0.1:51820\nreplace_allowed_ips=true\nallowed_ip=" + refAddress +
                             "/128\n"));
    }

    template <class F>
    bool runUntil(F done, std::chrono::milliseconds limit = 10s) {
        // The leading :: is needed, since the plain name would find this member instead of the
        // free function.
        return ::runUntil(io, done, limit);
    }

    // A running total over the whole test that ignores sequence numbers, so callers wait for a
    // rising count.
    std::size_t echoRepliesFromReference() const {
        std::size_t n = 0;
        for (const auto& p : tun->received)
            if (p.size() >= 48 && p[6] == 58 && p[40] == 129) ++n;
        return n;
    }
    void pingReferenceFromEngine(std::uint16_t seq) {
        std::vector<std::uint8_t> body{0x12, 0x34, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)};
        // Padding to 56 bytes makes a 100-byte packet; the first four bytes stay identifier 0x1234
        // and the sequence number.
        body.resize(56, 0xab);
        dev->sendPacket(echo(128, v6(ourAddress), v6(refAddress), body));
    }
    std::size_t logCount(std::string_view text) const {
        std::size_t n = 0;
        // Counts matching lines, not occurrences within a line.
        for (const auto& l : logs) n += l.find(text) != std::string::npos;
        return n;
    }
};

}  // namespace wgtest
