// What a device leaves behind: no loop that touches it once it is destroyed, and no secret in the
// memory it frees (peer removal, destruction, configuration parsed and written back).
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine_fixture.h"

namespace {

// While armed, every block this program frees is searched for the needles first; blocks handed out
// while armed are filled, so stale bytes of earlier owners cannot pass for a leak.
struct freedMemoryWatch {
    const std::vector<std::vector<std::uint8_t>>* needles = nullptr;
    std::size_t hits = 0;
};
freedMemoryWatch watch;

// Blocks come from malloc, so memory that Asio takes with aligned_alloc may come back here and the
// other way round. A sized release searches the owner's bytes; an unsized one the whole block.
void release(void* p, std::size_t n) noexcept {
    if (!p) return;
    if (watch.needles)
        for (const auto& needle : *watch.needles)
            if (memmem(p, n, needle.data(), needle.size())) ++watch.hits;
    std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (!p) throw std::bad_alloc();
    if (watch.needles) std::memset(p, 0xa5, malloc_usable_size(p));
    return p;
}
void operator delete(void* p) noexcept { release(p, p ? malloc_usable_size(p) : 0); }
void operator delete(void* p, std::size_t n) noexcept { release(p, n); }

namespace {

using namespace wgtest;

TEST_F(enginePair, DestroyedWhileItsLoopsAreStillScheduled) {
    auto cPriv = base::randomKey();
    auto cPub = base::x25519Public(cPriv).value();
    ASSERT_TRUE(b->dev.set("public_key=" + base::hexEncode(cPub) + "\nallowed_ip=fd00::c/128\n"));
    for (bool transportHeld : {false, true}) {
        SCOPED_TRACE(transportHeld ? "a send waiting in the transport" : "the sender woken, not yet run");
        recordingTun tun;
        wg::testing::memoryBind bind(io.get_executor(), hub, "c");
        auto dev = std::make_unique<wg::device>(io.get_executor(), tun, bind, wg::logger(wg::logger::silent),
                                                optionsFor("c"));
        ASSERT_TRUE(dev->set("private_key=" + base::hexEncode(cPriv) + "\npublic_key=" + base::hexEncode(b->pub) +
                             "\nendpoint=b\nallowed_ip=fd00::b/128\n"));
        ASSERT_TRUE(dev->up());
        dev->sendPacket(ipv6Packet(0x0c, 0x0b, 40));
        pump();
        auto before = b->tun.packets.size();
        bind.holdSends(transportHeld);
        for (int i = 0; i < 100; ++i) dev->sendPacket(ipv6Packet(0x0c, 0x0b, 40));
        if (transportHeld) pump();
        dev.reset();
        // The loops' completions run after the device is gone; they must not touch it.
        pump();
        advance(wg::keepaliveTimeout + wg::rekeyTimeout);
        bind.holdSends(false);
        pump();
        EXPECT_LE(b->tun.packets.size(), before + 100);
        advance(wg::rekeyAfterTime);  // b's side moves on alone
    }
}

TEST_F(enginePair, NoSecretLeftInFreedMemory) {
    const auto cPriv = base::randomKey();
    const auto cPub = base::x25519Public(cPriv).value();
    const auto psk = base::randomKey();
    const auto staticShared = base::x25519(cPriv, b->pub).value();
    const std::string pskHex = base::hexEncode(psk);
    const std::string peerLine = "public_key=" + base::hexEncode(b->pub) + "\n";
    const std::string config = "private_key=" + base::hexEncode(cPriv) + "\n" + peerLine +
                               "preshared_key=" + base::hexEncode(psk) + "\nendpoint=b\nallowed_ip=fd00::b/128\n";
    const std::string badAfterSecret = peerLine + "preshared_key=" + base::hexEncode(psk) + "\nallowed_ip=x\n";
    const std::string removal = peerLine + "remove=true\n";
    ASSERT_TRUE(b->dev.set("public_key=" + base::hexEncode(cPub) + "\npreshared_key=" + base::hexEncode(psk) +
                           "\nallowed_ip=fd00::c/128\n"));
    auto bytes = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
    const std::vector<std::vector<std::uint8_t>> needles = {
        {cPriv.begin(), cPriv.end()}, {psk.begin(), psk.end()}, {staticShared.begin(), staticShared.end()},
        bytes(base::hexEncode(cPriv)), bytes(pskHex)};

    watch.hits = 0;
    watch.needles = &needles;
    {
        recordingTun tun;
        wg::testing::memoryBind bind(io.get_executor(), hub, "c");
        auto dev = std::make_unique<wg::device>(io.get_executor(), tun, bind, wg::logger(wg::logger::silent),
                                                optionsFor("c"));
        EXPECT_TRUE(dev->set(config));
        EXPECT_TRUE(dev->up());
        dev->sendPacket(ipv6Packet(0x0c, 0x0b, 40));
        pump();
        EXPECT_EQ(b->tun.packets.size(), 1u) << "a session with keys and a handshake behind it";
        std::string text = dev->get();
        EXPECT_NE(text.find(pskHex), std::string::npos);
        base::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
        EXPECT_FALSE(dev->set(badAfterSecret));
        EXPECT_TRUE(dev->set(removal));
        EXPECT_EQ(watch.hits, 0u) << "after the peer's removal";
        EXPECT_TRUE(dev->set(config));
        dev->sendPacket(ipv6Packet(0x0c, 0x0b, 40));
        pump();
        dev.reset();
        pump();
    }
    watch.needles = nullptr;
    EXPECT_EQ(watch.hits, 0u) << "after the device's destruction";
}

}  // namespace
