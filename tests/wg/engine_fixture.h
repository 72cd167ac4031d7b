// Two engines joined by in-memory transports, with a clock the test drives.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <regex>
#include <source_location>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/x25519.h"
#include "base/hex.h"
#include "testing/loop.h"
#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/handshake.h"
#include "wg/testing/memory_bind.h"
#include "wg/messages.h"

namespace wgtest {

using namespace std::chrono_literals;

struct recordingTun : wg::tunInterface {
    std::vector<std::vector<std::uint8_t>> packets;
    std::size_t resumes = 0;
    void deliver(std::span<const std::uint8_t> p) override { packets.emplace_back(p.begin(), p.end()); }
    void resumeOutput() override { ++resumes; }
};

// A minimal IPv6 packet (next header 17, no real UDP) from one fd00::/64 host to another.
inline std::vector<std::uint8_t> ipv6Packet(std::uint8_t src, std::uint8_t dst, std::size_t payload,
                                            std::uint8_t fill = 0x5a) {
    std::vector<std::uint8_t> p(40 + payload, fill);
    std::fill(p.begin(), p.begin() + 40, 0);
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(payload >> 8);
    p[5] = static_cast<std::uint8_t>(payload);
    p[6] = 17;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = src;
    p[24] = 0xfd;
    p[39] = dst;
    return p;
}

// A minimal IPv4 packet (protocol 17, no real UDP) from 10.0.0.src to 10.0.0.dst.
inline std::vector<std::uint8_t> ipv4Packet(std::uint8_t src, std::uint8_t dst, std::size_t payload,
                                            std::uint8_t fill = 0x4a) {
    std::vector<std::uint8_t> p(20 + payload, fill);
    std::fill(p.begin(), p.begin() + 20, 0);
    p[0] = 0x45;
    base::storeBe16(p.data() + 2, static_cast<std::uint16_t>(20 + payload));
    p[8] = 64;
    p[9] = 17;
    p[12] = 10;
    p[15] = src;
    p[16] = 10;
    p[19] = dst;
    return p;
}

// An initiator built from the handshake steps, so tests can send fresh initiations at will.
struct craftedPeer {
    base::bytes32 priv;
    wg::localIdentity identity{priv, base::x25519Public(priv).value(), true};
    wg::peerSecrets responder;
    wg::handshake hs;
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now();

    explicit craftedPeer(const base::bytes32& responderPublic, const base::bytes32& ownPrivate = base::randomKey())
        : priv(ownPrivate) {
        responder.publicKey = responderPublic;
        responder.staticShared = base::x25519(priv, responderPublic).value();
        responder.staticSharedValid = true;
    }
    // A new ephemeral key and a later time stamp each time; macs from the generator.
    std::vector<std::uint8_t> initiation(wg::cookieGenerator& macs, wg::timePoint now) {
        wall += 1s;
        wg::initiationMessage msg;
        EXPECT_TRUE(wg::createInitiation(hs, identity, responder, base::randomKey(), wg::tai64n(wall), 7, msg));
        std::vector<std::uint8_t> bytes(wg::initiationSize);
        msg.emit(std::span<std::uint8_t, wg::initiationSize>(bytes.data(), wg::initiationSize));
        macs.addMacs(bytes, now);
        return bytes;
    }
};

struct engine {
    engine(asio::io_context& io, wg::testing::memoryHub& hub, std::string name, std::uint8_t host,
           const wg::deviceOptions& options)
        : name(name), host(host), priv(base::randomKey()), pub(base::x25519Public(priv).value()),
          bind(io.get_executor(), hub, name, 3),
          dev(io.get_executor(), tun, bind,
              wg::logger(wg::logger::debugging, "wg: ", [this](std::string_view l) { logs.emplace_back(l); }),
              options) {}

    std::string name;
    std::uint8_t host;
    base::bytes32 priv, pub;
    recordingTun tun;
    wg::testing::memoryBind bind;  // up to three datagrams per receive call
    std::vector<std::string> logs;
    wg::device dev;

    [[nodiscard]] std::size_t sentOfType(wg::messageType t) const {
        std::size_t n = 0;
        for (const auto& d : bind.sent)
            if (wg::classify(d) == t) ++n;
        return n;
    }
    [[nodiscard]] bool logged(std::string_view text) const {
        for (const auto& l : logs)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
};

class enginePair : public ::testing::Test {
protected:
    wg::timePoint clock = wg::timePoint{} + 1000h;
    asio::io_context io;
    wg::testing::memoryHub hub;
    std::unique_ptr<engine> a, b;

    virtual wg::deviceOptions optionsFor(const std::string&) {
        wg::deviceOptions o;
        o.clock = [this] { return clock; };
        return o;
    }

    void SetUp() override {
        hub.clock = [this] { return clock; };
        a = std::make_unique<engine>(io, hub, "a", 0x0a, optionsFor("a"));
        b = std::make_unique<engine>(io, hub, "b", 0x0b, optionsFor("b"));
        configure(*a, *b, true);
        configure(*b, *a, false);
        ASSERT_TRUE(a->dev.up());
        ASSERT_TRUE(b->dev.up());
        pump();
    }

    // The local private key, and the remote as a peer; only the initiator side knows an endpoint.
    static void configure(engine& local, const engine& remote, bool withEndpoint) {
        ASSERT_TRUE(local.dev.set("private_key=" + base::hexEncode(local.priv) + "\n"));
        addPeer(local, remote, withEndpoint);
    }
    static void addPeer(engine& local, const engine& remote, bool withEndpoint) {
        std::string text = "public_key=" + base::hexEncode(remote.pub) + "\n" + "preshared_key=" + std::string(64, '1') + "\n";
        if (withEndpoint) text += "endpoint=" + remote.name + "\n";
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "fd00::%x/128", remote.host);
        text += "replace_allowed_ips=true\nallowed_ip=" + std::string(prefix) + "\n";
        ASSERT_TRUE(local.dev.set(text));
    }

    void pump() { settle(io); }
    // Moves the clock, runs due timers on both sides, and lets every datagram land.
    void advance(wg::duration d) {
        clock += d;
        hub.deliverDue();
        a->dev.runTimers();
        b->dev.runTimers();
        pump();
    }
    // Moves the clock from event to event (timers of both sides, delayed datagrams) until done()
    // holds or the limit passes; returns done().
    template <class F>
    bool runUntil(F done, wg::duration limit) {
        const auto end = clock + limit;
        while (!done()) {
            std::optional<wg::timePoint> next = hub.nextDue();
            for (const auto* e : {a.get(), b.get()})
                if (auto t = e->dev.nextTimer(); t && (!next || *t < *next)) next = t;
            if (!next || *next > end) break;
            advance(std::max(*next, clock) - clock);
        }
        return done();
    }
    void send(engine& from, const engine& to, std::size_t payload = 100) {
        from.dev.sendPacket(ipv6Packet(from.host, to.host, payload));
        pump();
    }
    // Bytes that a transport took from this engine.
    static std::uint64_t wireBytes(const engine& e) {
        std::uint64_t n = 0;
        for (const auto& d : e.bind.sent) n += d.size();
        return n;
    }
    // A completed handshake started by a, confirmed by a's first data packet at b.
    void establish() {
        send(*a, *b);
        ASSERT_EQ(b->tun.packets.size(), 1u);
        ASSERT_TRUE(b->dev.status(a->pub)->hasCurrent);
    }
};

// A pair whose engines' options `edit(name, options)` changes first ("a" or "b"):
//   using enginePairSmallQueue = enginePairWith<[](const std::string&, wg::deviceOptions& o) { ... }>;
template <auto edit>
class enginePairWith : public enginePair {
protected:
    wg::deviceOptions optionsFor(const std::string& name) override {
        auto o = enginePair::optionsFor(name);
        edit(name, o);
        return o;
    }
};

}  // namespace wgtest
