// Engine costs: transport encryption and decryption of 1,280-byte packets (raw AEAD and the
// engine's whole send and receive paths), one full handshake on both sides, and memory per peer.
// Compare the AEAD rows with `openssl speed -evp chacha20-poly1305 -bytes 1280`.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/io_context.hpp>

#include "base/aead.h"
#include "base/crypto.h"
#include "base/x25519.h"
#include "base/hex.h"
#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/handshake.h"
#include "wg/testing/memory_bind.h"
#include "wg/messages.h"
#include "wg/peer.h"

namespace {

constexpr std::size_t packetSize = 1280;

void aeadSeal1280(benchmark::State& state) {
    base::chachaPoly cipher(base::randomKey());
    std::vector<std::uint8_t> buf(packetSize + 16, 0x42);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        bool ok = cipher.seal(base::counterNonce(counter++), std::span(buf).first(packetSize), {}, buf);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packetSize));
}
BENCHMARK(aeadSeal1280);

void aeadOpen1280(benchmark::State& state) {
    auto key = base::randomKey();
    base::chachaPoly cipher(key);
    std::vector<std::uint8_t> plain(packetSize, 0x42), sealed(packetSize + 16), out(packetSize);
    if (!cipher.seal(base::counterNonce(7), plain, {}, sealed)) state.SkipWithError("seal failed");
    for (auto _ : state) {
        bool ok = cipher.open(base::counterNonce(7), sealed, {}, out);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packetSize));
}
BENCHMARK(aeadOpen1280);

struct nullTun : wg::tunInterface {
    std::size_t delivered = 0;
    void deliver(std::span<const std::uint8_t>) override { ++delivered; }
};

std::vector<std::uint8_t> ipv6Packet(std::uint8_t src, std::uint8_t dst, std::size_t total) {
    std::vector<std::uint8_t> p(total, 0x5a);
    std::fill(p.begin(), p.begin() + 40, 0);
    p[0] = 0x60;
    base::storeBe16(p.data() + 4, static_cast<std::uint16_t>(total - 40));
    p[6] = 17;
    p[8] = 0xfd;
    p[23] = src;
    p[24] = 0xfd;
    p[39] = dst;
    return p;
}

// Two engines with a finished handshake; a's datagrams to b can be captured instead of delivered.
struct enginePair {
    asio::io_context io;
    wg::testing::memoryHub hub;
    nullTun tunA, tunB;
    wg::testing::memoryBind bindA{io.get_executor(), hub, "a"}, bindB{io.get_executor(), hub, "b"};
    wg::device a{io.get_executor(), tunA, bindA, wg::logger(wg::logger::silent)};
    wg::device b{io.get_executor(), tunB, bindB, wg::logger(wg::logger::silent)};

    enginePair() {
        auto ka = base::randomKey(), kb = base::randomKey();
        auto pa = base::x25519Public(ka).value(), pb = base::x25519Public(kb).value();
        (void)a.set("private_key=" + base::hexEncode(ka) + "\npublic_key=" + base::hexEncode(pb) +
                    "\nendpoint=b\nallowed_ip=fd00::b/128\n");
        (void)b.set("private_key=" + base::hexEncode(kb) + "\npublic_key=" + base::hexEncode(pa) +
                    "\nendpoint=a\nallowed_ip=fd00::a/128\n");
        (void)a.up();
        (void)b.up();
        a.sendPacket(ipv6Packet(0x0a, 0x0b, 100));
        pump();
        bindA.sent.clear();
    }
    void pump() {
        io.restart();
        while (io.poll() > 0) io.restart();
    }
};

void engineSend1280(benchmark::State& state) {
    enginePair pair;
    // The transport only discards, so the figure is the engine's own cost.
    pair.bindA.keepSent = false;
    pair.bindA.dropAll = true;
    auto packet = ipv6Packet(0x0a, 0x0b, packetSize);
    std::size_t n = 0;
    for (auto _ : state) {
        pair.a.sendPacket(packet);
        if (++n % 64 == 0) {
            pair.pump();
        }
    }
    pair.pump();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packetSize));
}
BENCHMARK(engineSend1280);

void engineReceive1280(benchmark::State& state) {
    enginePair pair;
    pair.bindA.onSend = [](const std::vector<std::uint8_t>&, const std::string&) { return false; };
    auto packet = ipv6Packet(0x0a, 0x0b, packetSize);
    constexpr std::size_t batch = 1 << 15;
    for (std::size_t i = 0; i < batch; ++i) {
        pair.a.sendPacket(packet);
        if (i % 64 == 0) pair.pump();
    }
    pair.pump();
    auto datagrams = std::move(pair.bindA.sent);
    auto from = std::make_shared<wg::testing::memoryEndpoint>("a");
    std::vector<std::uint8_t> buf(2048);
    std::size_t i = 0;
    for (auto _ : state) {
        if (i == datagrams.size()) {
            state.SkipWithError("ran out of captured datagrams");
            break;
        }
        const auto& d = datagrams[i++];
        std::memcpy(buf.data(), d.data(), d.size());
        pair.b.receiveDatagram(std::span(buf).first(d.size()), from);
    }
    if (pair.tunB.delivered < i) state.SkipWithError("not every packet was delivered");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packetSize));
}
BENCHMARK(engineReceive1280)->Iterations(1 << 15);

// Both sides of one handshake: initiation with macs, its checks and consumption, the response,
// its consumption, and both session starts (including fresh ephemeral keys).
void fullHandshake(benchmark::State& state) {
    auto iPriv = base::randomKey(), rPriv = base::randomKey();
    wg::localIdentity initiator{iPriv, base::x25519Public(iPriv).value(), true};
    wg::localIdentity responder{rPriv, base::x25519Public(rPriv).value(), true};
    auto ss = base::x25519(iPriv, responder.publicKey).value();
    wg::peerSecrets rSeen{responder.publicKey, base::randomKey(), ss, true};
    wg::peerSecrets iSeen{initiator.publicKey, rSeen.presharedKey, ss, true};
    wg::cookieGenerator toResponder, toInitiator;
    toResponder.setKey(responder.publicKey);
    toInitiator.setKey(initiator.publicKey);
    wg::cookieChecker atResponder, atInitiator;
    atResponder.setKey(responder.publicKey);
    atInitiator.setKey(initiator.publicKey);
    auto t = std::chrono::system_clock::now();
    for (auto _ : state) {
        wg::handshake ih, rh;
        t += std::chrono::seconds(1);
        wg::initiationMessage init;
        std::array<std::uint8_t, wg::initiationSize> ib;
        if (!wg::createInitiation(ih, initiator, rSeen, base::randomKey(), wg::tai64n(t), 1, init)) break;
        init.emit(ib);
        toResponder.addMacs(ib, {});
        if (!atResponder.checkMac1(ib)) break;
        auto parsed = wg::initiationMessage::parse(ib);
        auto opened = wg::openInitiation(responder, *parsed);
        if (!opened || wg::finishInitiation(rh, iSeen, *opened, *parsed, {}) != wg::initiationVerdict::accepted) break;
        wg::responseMessage resp;
        std::array<std::uint8_t, wg::responseSize> rb;
        if (!wg::createResponse(rh, iSeen, base::randomKey(), 2, resp)) break;
        resp.emit(rb);
        toInitiator.addMacs(rb, {});
        if (!atInitiator.checkMac1(rb)) break;
        if (!wg::consumeResponse(ih, initiator, rSeen, *wg::responseMessage::parse(rb))) break;
        auto k1 = wg::beginSession(ih);
        auto k2 = wg::beginSession(rh);
        benchmark::DoNotOptimize(k1);
        benchmark::DoNotOptimize(k2);
    }
}
BENCHMARK(fullHandshake)->Unit(benchmark::kMicrosecond);

// Heap bytes per configured peer (key, PSK, endpoint, one /128), and per established session.
void memoryPerPeer(benchmark::State& state) {
    constexpr int peers = 2000;
    for (auto _ : state) {
        asio::io_context io;
        wg::testing::memoryHub hub;
        nullTun tun;
        wg::testing::memoryBind bind(io.get_executor(), hub, "x");
        wg::device dev(io.get_executor(), tun, bind, wg::logger(wg::logger::silent));
        (void)dev.set("private_key=" + base::hexEncode(base::randomKey()) + "\n");
        std::string text;
        for (int i = 0; i < peers; ++i) {
            char ip[64];
            std::snprintf(ip, sizeof ip, "fd00::%x:%x/128", i >> 16, i & 0xffff);
            text += "public_key=" + base::hexEncode(base::x25519Public(base::randomKey()).value()) +
                    "\npreshared_key=" + base::hexEncode(base::randomKey()) + "\nendpoint=peer\nallowed_ip=" + ip + "\n";
        }
        auto before = mallinfo2().uordblks;
        (void)dev.set(text);
        auto after = mallinfo2().uordblks;
        state.counters["bytesPerPeer"] = static_cast<double>(after - before) / peers;
    }
    // A session adds one keypair with two cipher contexts (made on first use).
    auto beforeKp = mallinfo2().uordblks;
    std::vector<std::unique_ptr<wg::keypair>> kps;
    wg::sessionKeys keys;
    keys.send = base::randomKey();
    keys.receive = base::randomKey();
    std::vector<std::uint8_t> buf(64);
    for (int i = 0; i < 1000; ++i) {
        kps.push_back(std::make_unique<wg::keypair>(keys, wg::timePoint{}));
        (void)kps.back()->sendCipher.seal(base::counterNonce(0), std::span(buf).first(48), {}, buf);
        (void)kps.back()->receiveCipher.open(base::counterNonce(0), buf, {}, std::span(buf).first(48));
    }
    state.counters["bytesPerSession"] = static_cast<double>(mallinfo2().uordblks - beforeKp) / 1000;
}
BENCHMARK(memoryPerPeer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
