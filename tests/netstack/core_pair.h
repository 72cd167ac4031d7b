// Connection cores driven by hand for the scripted tests: a pair wired to each other directly (no IP
// layer) on a driven clock, a sink that records what a core emits, and segment helpers.
#pragma once

#include <gtest/gtest.h>

#include <functional>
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

inline void expectOnly(const std::vector<sentCopy>& sent, std::uint8_t flags, std::optional<std::uint32_t> seq,
                std::source_location where = std::source_location::current()) {
    SCOPED_TRACE(::testing::Message() << "called from line " << where.line());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.flags & ~tcpFlag::psh, flags);
    if (seq) {
        EXPECT_EQ(sent[0].header.seq, *seq);
    }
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
