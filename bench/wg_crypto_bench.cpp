// Engine costs per 1,280-byte packet: OpenSSL's own per-packet sequence, our seal and open, and the
// engine's whole send path (route, seal, queue, the sender loop, a transport that discards) and
// receive path (the receive loop with 64 slots, open, replay window, source check, delivery; the
// transport's copy of each datagram into a slot is measured alone as transportCopy1280). The
// `perPacket` counter is the time per packet in every row, so the rows compare directly; the
// `allocsPerPacket` counter counts every heap allocation (malloc, calloc, realloc, and so new)
// made per packet once the path has warmed up. Also: one full handshake, and memory per peer.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cstring>

#include "base/aead.h"
#include "base/crypto.h"
#include "base/hex.h"
#include "base/x25519.h"
#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/handshake.h"
#include "wg/messages.h"
#include "wg/peer.h"
#include "wg/testing/memory_bind.h"

// Every heap allocation of the process passes here and is counted.
namespace {
std::uint64_t heapAllocations = 0;
}
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* malloc(std::size_t n) {
    ++heapAllocations;
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    ++heapAllocations;
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    ++heapAllocations;
    return __libc_realloc(p, n);
}
}

namespace {

constexpr std::size_t packetSize = 1280;
constexpr std::size_t batch = 64;

void perPacket(benchmark::State& state, std::size_t packetsPerIteration, std::uint64_t allocations) {
    auto packets = static_cast<double>(state.iterations() * packetsPerIteration);
    state.counters["perPacket"] = benchmark::Counter(static_cast<double>(packetsPerIteration),
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
    state.counters["allocsPerPacket"] = static_cast<double>(allocations) / packets;
    state.SetBytesProcessed(static_cast<std::int64_t>(packets * packetSize));
}

// OpenSSL's own sequence for one packet on a context whose key is set once: nonce, update, final, tag.
void opensslSeal1280(benchmark::State& state) {
    auto key = base::randomKey();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    std::vector<std::uint8_t> buf(packetSize + 16, 0x42);
    std::uint64_t counter = 0;
    auto before = heapAllocations;
    for (auto _ : state) {
        auto nonce = base::counterNonce(counter++);
        int len = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(packetSize));
        EVP_EncryptFinal_ex(ctx, buf.data() + packetSize, &len);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + packetSize);
        benchmark::DoNotOptimize(buf.data());
    }
    perPacket(state, 1, heapAllocations - before);
    EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(opensslSeal1280);

void opensslOpen1280(benchmark::State& state) {
    auto key = base::randomKey();
    base::chachaPoly sealer(key);
    std::vector<std::uint8_t> plain(packetSize, 0x42), sealed(packetSize + 16), out(packetSize);
    if (!sealer.seal(base::counterNonce(7), plain, {}, sealed)) state.SkipWithError("seal failed");
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    auto nonce = base::counterNonce(7);
    auto before = heapAllocations;
    for (auto _ : state) {
        int len = 0;
        EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
        EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(packetSize));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + packetSize);
        int ok = EVP_DecryptFinal_ex(ctx, out.data() + packetSize, &len);
        benchmark::DoNotOptimize(ok);
    }
    perPacket(state, 1, heapAllocations - before);
    EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(opensslOpen1280);

void seal1280(benchmark::State& state) {
    base::chachaPoly cipher(base::randomKey());
    std::vector<std::uint8_t> buf(packetSize + 16, 0x42);
    std::uint64_t counter = 0;
    auto before = heapAllocations;
    for (auto _ : state) {
        bool ok = cipher.seal(base::counterNonce(counter++), std::span(buf).first(packetSize), {}, buf);
        benchmark::DoNotOptimize(ok);
    }
    perPacket(state, 1, heapAllocations - before);
}
BENCHMARK(seal1280);

void open1280(benchmark::State& state) {
    base::chachaPoly cipher(base::randomKey());
    std::vector<std::uint8_t> plain(packetSize, 0x42), sealed(packetSize + 16), out(packetSize);
    if (!cipher.seal(base::counterNonce(7), plain, {}, sealed)) state.SkipWithError("seal failed");
    auto before = heapAllocations;
    for (auto _ : state) {
        bool ok = cipher.open(base::counterNonce(7), sealed, {}, out);
        benchmark::DoNotOptimize(ok);
    }
    perPacket(state, 1, heapAllocations - before);
}
BENCHMARK(open1280);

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

// A transport whose one receive function hands out prepared datagrams, as many per call as the
// engine has slots, and waits once it has handed out as many as it was allowed.
class replayBind final : public wg::bind {
public:
    explicit replayBind(asio::io_context& io) : wake_(io) { wake_.expires_at(asio::steady_timer::time_point::max()); }

    std::vector<std::vector<std::uint8_t>> datagrams;
    std::size_t next = 0, allowed = 0;
    wg::endpointPtr from = std::make_shared<wg::testing::memoryEndpoint>("a");
    void allow(std::size_t n) {
        allowed += n;
        wake_.cancel();
    }

    [[nodiscard]] int batchSize() const override { return static_cast<int>(batch); }
    base::status close() override {
        closed_ = true;
        wake_.cancel();
        return {};
    }
    [[nodiscard]] base::result<wg::openResult> open(std::uint16_t port) override {
        closed_ = false;
        wg::receiveFunction receive = [this](std::span<const std::span<std::uint8_t>> pkts, std::span<std::size_t> sizes,
                                             std::span<wg::endpointPtr> eps)
            -> asio::awaitable<base::result<std::size_t>> {
            while (next == allowed || next == datagrams.size()) {
                if (closed_) co_return std::unexpected(wg::closedError());
                co_await wake_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            std::size_t n = 0;
            for (; n < pkts.size() && next < allowed && next < datagrams.size(); ++n, ++next) {
                std::memcpy(pkts[n].data(), datagrams[next].data(), datagrams[next].size());
                sizes[n] = datagrams[next].size();
                eps[n] = from;
            }
            co_return n;
        };
        return wg::openResult{{std::move(receive)}, port};
    }
    [[nodiscard]] base::result<wg::endpointPtr> parseEndpoint(std::string_view text) override {
        return std::make_shared<wg::testing::memoryEndpoint>(std::string(text));
    }
    [[nodiscard]] asio::awaitable<base::status> send(std::span<const std::span<const std::uint8_t>> bufs,
                                                     wg::endpointPtr) override {
        for (auto b : bufs) sent.emplace_back(b.begin(), b.end());
        co_return base::status{};
    }
    base::status setMark(std::uint32_t) override { return {}; }
    std::vector<std::vector<std::uint8_t>> sent;

private:
    asio::steady_timer wake_;
    bool closed_ = false;
};

// a sends through the in-memory hub; b receives through the replay transport. The handshake is
// carried by hand.
struct enginePair {
    asio::io_context io;
    wg::testing::memoryHub hub;
    nullTun tunA, tunB;
    wg::testing::memoryBind bindA{io.get_executor(), hub, "a"};
    replayBind bindB{io};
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
        carry(bindA.sent, b, bindB.from);  // the initiation
        carry(bindB.sent, a, std::make_shared<wg::testing::memoryEndpoint>("b"));  // the response
        carry(bindA.sent, b, bindB.from);  // the first data, which confirms the session at b
    }
    void carry(std::vector<std::vector<std::uint8_t>>& from, wg::device& to, const wg::endpointPtr& source) {
        pump();
        for (auto& d : from) to.receiveDatagram(d, source);
        from.clear();
        pump();
    }
    void pump() {
        io.restart();
        while (io.poll() > 0) io.restart();
    }
    // One pass of the loop, which runs everything that becomes ready meanwhile: the timed loops use
    // it, since pump() ends with one more empty pass (a system call) that is the harness's, not the
    // engine's.
    void step() {
        io.restart();
        io.poll();
    }
};

void engineSend1280(benchmark::State& state) {
    enginePair pair;
    // The transport discards, so the figure is the engine's own cost.
    pair.bindA.keepSent = false;
    pair.bindA.dropAll = true;
    auto packet = ipv6Packet(0x0a, 0x0b, packetSize);
    std::vector<std::span<const std::uint8_t>> views(batch, packet);
    for (int warm = 0; warm < 16; ++warm) {
        (void)pair.a.sendPackets(views);
        pair.pump();
    }
    auto before = heapAllocations;
    for (auto _ : state) {
        (void)pair.a.sendPackets(views);
        pair.step();
    }
    perPacket(state, batch, heapAllocations - before);
    if (pair.a.status(pair.b.publicKey().value())->queued != 0) state.SkipWithError("datagrams left queued");
}
BENCHMARK(engineSend1280);

void engineReceive1280(benchmark::State& state) {
    enginePair pair;
    pair.bindA.onSend = [](const std::vector<std::uint8_t>&, const std::string&) { return false; };
    auto packet = ipv6Packet(0x0a, 0x0b, packetSize);
    std::vector<std::span<const std::uint8_t>> views(batch, packet);
    constexpr std::size_t iterations = 1024, warm = 16;
    for (std::size_t i = 0; i < iterations + warm; ++i) {
        (void)pair.a.sendPackets(views);
        pair.pump();
    }
    pair.bindB.datagrams = std::move(pair.bindA.sent);
    pair.bindB.allow(warm * batch);
    pair.pump();
    auto before = heapAllocations;
    for (auto _ : state) {
        pair.bindB.allow(batch);
        pair.step();
    }
    auto allocations = heapAllocations - before;
    if (pair.tunB.delivered != pair.bindB.next + 1) state.SkipWithError("not every packet was delivered");
    perPacket(state, batch, allocations);
}
BENCHMARK(engineReceive1280)->Iterations(1024);

// What the replay transport itself costs per packet in engineReceive1280: copying each datagram
// of an equally large captured set into the engine's slots, with nothing else done.
void transportCopy1280(benchmark::State& state) {
    constexpr std::size_t iterations = 1024, stride = 65536 + 64;
    std::vector<std::vector<std::uint8_t>> datagrams(iterations * batch, std::vector<std::uint8_t>(packetSize + 32, 7));
    std::vector<std::uint8_t> slots(batch * stride);
    std::size_t next = 0;
    auto before = heapAllocations;
    for (auto _ : state) {
        for (std::size_t i = 0; i < batch; ++i, ++next)
            std::memcpy(slots.data() + i * stride, datagrams[next].data(), datagrams[next].size());
        benchmark::DoNotOptimize(slots.data());
    }
    perPacket(state, batch, heapAllocations - before);
}
BENCHMARK(transportCopy1280)->Iterations(1024);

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

// One X25519 key agreement: the unit of handshake work that the device's load signal counts.
void x25519Agreement(benchmark::State& state) {
    auto priv = base::randomKey();
    auto peer = base::x25519Public(base::randomKey()).value();
    for (auto _ : state) {
        auto shared = base::x25519(priv, peer);
        benchmark::DoNotOptimize(shared);
    }
}
BENCHMARK(x25519Agreement)->Unit(benchmark::kMicrosecond);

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
