// A hostile client against a running `corvane serve`: it joins through the relay like any client
// (it only needs the address), then either sends call-me-maybe frames of 64 KiB that name one
// endpoint thousands of times, or replays one captured ping from tens of thousands of source
// endpoints. It prints what the server sent because of it, how its resident memory grew, and the
// longest a probe ping waited for its pong meanwhile (how long the server's loop was held).
//
//   hostile_peer_load <address> <serve pid> <serve udp port> callme|ping [frames|replays]
#include "base/asio_config.h"
// clang-format off
#include <asio.hpp>
// clang-format on
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "corvane/identity/address.h"
#include "corvane/identity/key.h"
#include "corvane/net/endpoint.h"
#include "corvane/node/disco.h"
#include "corvane/relay/frame.h"
#include "corvane/tunnel/join.h"

using namespace std::chrono_literals;
using udp = asio::ip::udp;

namespace {

long rssKiB(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

[[noreturn]] void die(const std::string& why) {
    std::cerr << "hostile_peer_load: " << why << "\n";
    std::exit(1);
}

// Probe pings from one socket every 50 ms (well under the pings a peer may send in ten seconds);
// the longest wait for a pong is the longest the server's loop was busy elsewhere.
struct prober {
    prober(const corvane::key& pub, const corvane::key& psk, udp::endpoint server) : pub(pub), psk(psk), server(server) {}
    void run() {
        asio::io_context io;
        udp::socket s(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        s.non_blocking(true);
        std::vector<std::uint8_t> buf(2048);
        while (!stop) {
            corvane::txid id;
            base::randomBytes(id);
            auto sent = std::chrono::steady_clock::now();
            s.send_to(asio::buffer(corvane::makeDisco(corvane::discoKind::ping, psk, pub, id).emit()), server);
            bool answered = false;
            while (!answered && std::chrono::steady_clock::now() - sent < 2s) {
                udp::endpoint from;
                asio::error_code ec;
                std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
                if (ec) {
                    std::this_thread::sleep_for(200us);
                    continue;
                }
                auto m = corvane::discoMessage::parse(std::span(buf.data(), n));
                answered = m && m->kind == corvane::discoKind::pong && m->id == id;
            }
            auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent);
            if (!answered) ++lost;
            longest = std::max(longest.load(), waited.count());
            ++probes;
            std::this_thread::sleep_for(50ms);
        }
    }
    corvane::key pub, psk;
    udp::endpoint server;
    std::atomic<bool> stop{false};
    std::atomic<long> longest{0};
    std::atomic<int> probes{0}, lost{0};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) die("usage: hostile_peer_load <address> <serve pid> <serve udp port> callme|ping [count]");
    auto addr = corvane::parseAddr(argv[1]);
    if (!addr) die("bad address");
    const int pid = std::stoi(argv[2]);
    const udp::endpoint serverUdp(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(argv[3])));
    const std::string mode = argv[4];
    const long count = argc > 5 ? std::stol(argv[5]) : (mode == "callme" ? 20 : 50000);

    corvane::key priv{base::randomKey()};
    auto pub = corvane::publicKey(priv);
    if (!pub) die("no public key");
    asio::io_context io;
    auto hostPort = corvane::splitHostPort(addr->relay);
    if (!hostPort) die("bad relay in address");
    asio::ip::tcp::socket relay(io);
    relay.connect({asio::ip::make_address(hostPort->first.empty() ? "127.0.0.1" : hostPort->first),
                   static_cast<std::uint16_t>(std::stoi(hostPort->second))});
    relay.set_option(asio::ip::tcp::no_delay(true));
    asio::write(relay, asio::buffer(pub->bytes));
    auto proof = corvane::meowProof(addr->psk, *pub);
    asio::write(relay, asio::buffer(*corvane::encodeFrame(corvane::frameMeow, addr->pub, proof)));
    for (bool joined = false; !joined;) {
        std::array<std::uint8_t, corvane::frameHeaderSize> head;
        asio::read(relay, asio::buffer(head));
        auto h = corvane::frameHeader::parse(head);
        std::vector<std::uint8_t> payload(h.length);
        asio::read(relay, asio::buffer(payload));
        joined = h.type == corvane::frameMeowed && h.peer == addr->pub;
    }
    // Whatever the server sends us from now on is read and dropped.
    std::thread drain([&] {
        std::vector<std::uint8_t> buf(65536);
        asio::error_code ec;
        while (!ec) (void)relay.read_some(asio::buffer(buf), ec);
    });
    std::this_thread::sleep_for(500ms);
    const long before = rssKiB(pid);
    prober probe(*pub, addr->psk, serverUdp);
    std::thread probing([&] { probe.run(); });
    std::this_thread::sleep_for(300ms);

    long answers = 0;
    auto started = std::chrono::steady_clock::now();
    if (mode == "callme") {
        // The endpoint it names: a socket of ours that counts what the server sends it.
        udp::socket victim(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        victim.non_blocking(true);
        std::string one = corvane::endpointText(victim.local_endpoint()) + ",";
        std::string text;
        while (text.size() + one.size() <= corvane::maxFramePayload) text += one;
        text.pop_back();
        auto frame = corvane::encodeFrame(corvane::frameCallMe, addr->pub,
                                          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        for (long i = 0; i < count; ++i) asio::write(relay, asio::buffer(*frame));
        std::vector<std::uint8_t> buf(2048);
        // A punch schedule runs four seconds; a little longer catches any straggler.
        while (std::chrono::steady_clock::now() - started < 8s) {
            asio::error_code ec;
            udp::endpoint from;
            (void)victim.receive_from(asio::buffer(buf), from, 0, ec);
            if (ec)
                std::this_thread::sleep_for(500us);
            else
                ++answers;
        }
        std::printf("callme: %ld frames of %zu bytes naming one endpoint %zu times\n", count, text.size(),
                    text.size() / one.size() + 1);
    } else {
        corvane::txid id;
        base::randomBytes(id);
        auto ping = corvane::makeDisco(corvane::discoKind::ping, addr->psk, *pub, id).emit();
        // Sources over a few loopback addresses: more endpoints than one address has ports.
        const long batch = 500;
        std::vector<std::uint8_t> buf(2048);
        for (long done = 0; done < count;) {
            std::vector<udp::socket> sockets;
            for (long i = 0; i < batch && done < count; ++i, ++done) {
                asio::ip::address_v4::bytes_type b{127, 0, 0, static_cast<std::uint8_t>(1 + done % 4)};
                sockets.emplace_back(io, udp::endpoint(asio::ip::address_v4(b), 0));
                sockets.back().non_blocking(true);
                sockets.back().send_to(asio::buffer(ping), serverUdp);
            }
            std::this_thread::sleep_for(20ms);
            for (auto& s : sockets) {
                for (;;) {
                    asio::error_code ec;
                    udp::endpoint from;
                    (void)s.receive_from(asio::buffer(buf), from, 0, ec);
                    if (ec) break;
                    ++answers;
                }
            }
        }
        std::this_thread::sleep_for(1s);
        std::printf("ping: one ping replayed from %ld source endpoints\n", count);
    }
    const long after = rssKiB(pid);
    probe.stop = true;
    probing.join();
    std::printf("  datagrams the server sent to the named endpoint(s): %ld\n", answers);
    std::printf("  server resident memory: %ld KiB before, %ld KiB after (growth %ld KiB)\n", before, after, after - before);
    std::printf("  probe pings: %d, unanswered %d, longest wait for a pong %.1f ms\n", probe.probes.load(),
                probe.lost.load(), static_cast<double>(probe.longest.load()) / 1000.0);
    asio::error_code ignored;
    relay.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    drain.join();
    relay.close(ignored);
    return 0;
}
