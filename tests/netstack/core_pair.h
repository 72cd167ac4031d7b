// Connection cores driven by hand for the scripted tests: a pair wired to each other directly (no IP
// layer) on a driven clock, a sink that records what a core emits, and segment helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <source_location>
#include <vector>

#include "netstack/seq.h"
#include "netstack/tcp_connection.h"
#include "netstack/testing/memory_link.h"

namespace netstack::script {

using namespace std::chrono_literals;
using testing::testAddress;

struct sentCopy {
    tcpSegment header;
    std::vector<std::uint8_t> payload;
};

class captureSink final : public segmentSink {
public:
    std::vector<sentCopy> sent;
    void send(const tcpSegment& segment, std::span<const std::uint8_t> first,
              std::span<const std::uint8_t> second) override {
        sentCopy copy{segment, {}};
        copy.payload.assign(first.begin(), first.end());
        copy.payload.insert(copy.payload.end(), second.begin(), second.end());
        copy.header.payload = {};
        sent.push_back(std::move(copy));
    }
};

inline const endpoint clientEnd{testAddress(1), 40000};
inline const endpoint serverEnd{testAddress(2), 80};

// Two connection cores wired to each other directly (no IP layer), on a driven clock.
struct corePair {
    timePoint now = timePoint{} + 100s;
    connection client;
    connection server;
    bool dropNextFromClient = false;
    bool dropNextFromServer = false;

    explicit corePair(std::uint32_t clientIss = 1000, std::uint32_t serverIss = 5000,
                      connectionConfig config = {})
        : client(config, clientEnd, serverEnd, clientIss, 7, now), server(config, serverEnd, clientEnd, serverIss, 9, now) {}

    // Delivers everything each side emits to the other until both are quiet.
    void settle() {
        for (int round = 0; round < 1000; ++round) {
            captureSink fromClient;
            captureSink fromServer;
            client.output(now, fromClient);
            server.output(now, fromServer);
            if (fromClient.sent.empty() && fromServer.sent.empty()) return;
            for (auto& s : fromClient.sent) deliver(server, s, dropNextFromClient);
            for (auto& s : fromServer.sent) deliver(client, s, dropNextFromServer);
        }
        FAIL() << "segments kept flowing";
    }

    void deliver(connection& to, sentCopy& s, bool& drop) {
        if (drop) {
            drop = false;
            return;
        }
        s.header.payload = s.payload;
        if (to.state() == tcpState::closed && !s.header.has(tcpFlag::syn)) return;
        to.onSegment(s.header, now);
    }

    void advance(duration d) {
        timePoint end = now + d;
        while (true) {
            auto next = std::min(client.nextWakeup().value_or(end), server.nextWakeup().value_or(end));
            if (next > end) break;
            now = std::max(now, next);
            client.onTimer(now);
            server.onTimer(now);
            settle();
            if (now >= end) break;
        }
        now = end;
    }

    // Brings an established pair to `state` on the client's side (the closing states by FINs exchanged
    // without data), checking each FIN that leaves on the way.
    void reach(tcpState state);

    // A listener's view: the server core answers the client's SYN.
    void handshake() {
        client.openActive(now);
        captureSink syn;
        client.output(now, syn);
        ASSERT_EQ(syn.sent.size(), 1u);
        server.openPassive(syn.sent[0].header, now);
        settle();
        ASSERT_EQ(client.state(), tcpState::established);
        ASSERT_EQ(server.state(), tcpState::established);
    }
};

// Emits and returns what the connection sends now.
inline std::vector<sentCopy> drain(connection& c, timePoint now) {
    captureSink sink;
    c.output(now, sink);
    return std::move(sink.sent);
}

// Runs one connection alone for `span`, firing its timers; every segment it emits is recorded and handed to
// `answer` (a peer played by hand), which may feed segments back with c.onSegment().
inline std::vector<sentCopy> runAlone(connection& c, timePoint& now, duration span,
                                      const std::function<void(const sentCopy&)>& answer = {}) {
    std::vector<sentCopy> all;
    timePoint end = now + span;
    auto emit = [&] {
        for (bool more = true; more;) {
            auto out = drain(c, now);
            more = !out.empty();
            for (auto& s : out) {
                if (answer) answer(s);
                all.push_back(std::move(s));
            }
        }
    };
    emit();
    for (auto next = c.nextWakeup(); next && *next <= end; next = c.nextWakeup()) {
        now = std::max(now, *next);
        c.onTimer(now);
        emit();
    }
    now = end;
    return all;
}

// What an emitted segment must look like; the fields left empty are not checked. PSH is not compared:
// where it goes is a choice of the sender, not a rule these tests pin down.
struct segmentShape {
    std::uint8_t flags = 0;
    std::optional<std::uint32_t> seq = {};
    std::optional<std::uint32_t> ack = {};
    std::optional<std::size_t> length = {};
};
using shapes = std::vector<segmentShape>;

// Emits what the connection sends now (one output()) and checks that it is exactly `expected`, in order:
// nothing missing and nothing else. Returns as many segments as expected, so a caller may index them (on a
// mismatch the test has failed already and the missing ones are empty).
inline std::vector<sentCopy> expectExactly(connection& c, timePoint now, const shapes& expected,
                                           std::source_location where = std::source_location::current()) {
    SCOPED_TRACE(::testing::Message() << "called from line " << where.line());
    auto sent = drain(c, now);
    EXPECT_EQ(sent.size(), expected.size()) << "segments emitted";
    for (std::size_t i = 0; i < std::min(sent.size(), expected.size()); ++i) {
        SCOPED_TRACE(::testing::Message() << "segment " << i);
        const auto& got = sent[i].header;
        const auto& want = expected[i];
        EXPECT_EQ(got.flags & ~tcpFlag::psh, want.flags & ~tcpFlag::psh);
        if (want.seq) {
            EXPECT_EQ(got.seq, *want.seq);
        }
        if (want.ack) {
            EXPECT_EQ(got.ack, *want.ack);
        }
        if (want.length) {
            EXPECT_EQ(sent[i].payload.size(), *want.length);
        }
    }
    sent.resize(expected.size());
    return sent;
}

// Full data segments (with timestamps) from `firstSeq` on.
inline shapes fullSegments(std::uint32_t firstSeq, std::size_t count, std::uint32_t size = 1208) {
    shapes out;
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back({tcpFlag::ack, firstSeq + static_cast<std::uint32_t>(i) * size, std::nullopt, size});
    }
    return out;
}

// An established pair whose client has `segments` full segments of data in flight (sent, none acknowledged).
inline std::vector<sentCopy> sendFlight(corePair& p, std::size_t segments) {
    std::vector<std::uint8_t> data(segments * 1208, 1);
    EXPECT_EQ(p.client.write(data), data.size());
    return expectExactly(p.client, p.now, fullSegments(1001, segments));
}

inline void corePair::reach(tcpState state) {
    switch (state) {
        case tcpState::established: break;
        case tcpState::finWait1:
            client.shutdownSend();
            expectExactly(client, now, {{tcpFlag::ack | tcpFlag::fin, 1001u}});
            break;
        case tcpState::finWait2:
            client.shutdownSend();
            settle();
            break;
        case tcpState::closeWait:
            server.shutdownSend();
            settle();
            break;
        case tcpState::lastAck:
            server.shutdownSend();
            settle();
            client.shutdownSend();
            expectExactly(client, now, {{tcpFlag::ack | tcpFlag::fin, 1001u, 5002u}});
            break;
        case tcpState::closing: {
            // Both FINs cross.
            client.shutdownSend();
            server.shutdownSend();
            auto fin = expectExactly(server, now, {{tcpFlag::ack | tcpFlag::fin, 5001u, 1001u}});
            expectExactly(client, now, {{tcpFlag::ack | tcpFlag::fin, 1001u, 5001u}});
            client.onSegment(fin[0].header, now);
            break;
        }
        case tcpState::timeWait:
            client.shutdownSend();
            settle();
            server.shutdownSend();
            settle();
            break;
        default: FAIL() << "no way to " << stateName(state) << " from an established pair";
    }
    ASSERT_EQ(client.state(), state);
}

// A segment from the server to the client, relative to the current state of an established pair.
inline tcpSegment fromServer(const corePair& p, std::int32_t seqOffset, std::uint8_t flags) {
    tcpSegment s;
    s.sourcePort = serverEnd.second;
    s.destinationPort = clientEnd.second;
    s.seq = 5001 + static_cast<std::uint32_t>(seqOffset);
    s.ack = 1001;
    s.flags = flags;
    s.window = 1000;
    (void)p;
    return s;
}

}  // namespace netstack::script
