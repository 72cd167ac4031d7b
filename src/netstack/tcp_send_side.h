// A connection's send side: the bytes written and not yet acknowledged, the sequence space they occupy
// (SND.UNA, SND.NXT, the highest sent), the peer's window (SND.WND with SND.WL1/SND.WL2), and the
// scoreboard of segments sent with what is in flight or marked lost. Positions count from the ISS: the SYN
// is position 0, the first data byte position 1.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "netstack/byte_ring.h"
#include "netstack/scoreboard.h"
#include "netstack/seq.h"
#include "netstack/wire.h"

namespace netstack {

struct tcpSendSide {
    // Position one past the last byte written (where the FIN goes).
    [[nodiscard]] std::int64_t dataEnd() const { return ringBase + static_cast<std::int64_t>(buffered); }
    // Written bytes not sent yet.
    [[nodiscard]] std::size_t unsent() const {
        return static_cast<std::size_t>(std::max<std::int64_t>(0, dataEnd() - std::max(nxt, ringBase)));
    }
    // Queues written bytes (the caller has checked the room).
    void append(std::span<const std::uint8_t> data) {
        // A quarter beyond the limit: the limit moves in small steps while tuning, the ring in few large ones.
        ring.ensure(buffered + data.size(), buffered, capacity + capacity / 4);
        ring.writeAt(buffered, data);
        buffered += data.size();
    }
    // The peer acknowledged everything below `ackPos`: those bytes leave the ring.
    void releaseAcknowledged(std::int64_t ackPos) {
        std::int64_t acked = std::min(ackPos, dataEnd()) - ringBase;
        if (acked <= 0) return;
        ring.consume(static_cast<std::size_t>(acked));
        buffered -= static_cast<std::size_t>(acked);
        ringBase += acked;
    }
    // The window of a synchronized segment (scaled), remembering which segment set it.
    void takeWindow(const tcpSegment& seg) {
        wnd = std::uint64_t{seg.window} << wscale;
        maxWnd = std::max(maxWnd, wnd);
        wl1 = seg.seq;
        wl2 = seg.ack;
    }
    // Whether `seg` is newer than the segment that last set the window.
    [[nodiscard]] bool newerWindow(const tcpSegment& seg) const {
        return seqLt(wl1, seg.seq) || (wl1 == seg.seq && seqLe(wl2, seg.ack));
    }
    // A segment sent for the first time.
    void recordNew(const sentSegment& s) {
        board.push(s);
        pipe += static_cast<std::uint64_t>(s.end - s.start);
        nxt = s.end;
        max = std::max(max, s.end);
        if (s.fin) finSent = true;
    }
    // A segment marked lost goes again: it is in flight once more.
    void returnToFlight(std::uint64_t index) {
        sentSegment& s = board[index];
        if (!s.lost) return;
        s.lost = false;
        --lostPending;
        pipe += static_cast<std::uint64_t>(s.end - s.start);
    }
    // The parts of `block` not walked for the previous ACK (receivers repeat their blocks on every ACK, and a
    // block can span most of a large window); returns how many went into `pieces`.
    std::size_t uncachedPieces(seqRange block, std::array<seqRange, maxSackBlocks + 1>& pieces) const {
        std::size_t count = 0;
        std::int64_t cursor = block.start;
        auto cached = std::span(sackCache.data(), sackCacheCount);
        while (cursor < block.end) {
            std::int64_t stop = block.end;
            bool covered = false;
            for (const auto& c : cached) {
                if (c.start <= cursor && cursor < c.end) {
                    cursor = c.end;
                    covered = true;
                    break;
                }
                if (c.start > cursor) stop = std::min(stop, c.start);
            }
            if (covered) continue;
            pieces[count++] = seqRange{cursor, stop};
            cursor = stop;
        }
        return count;
    }
    // Marks a segment lost; `reported` ones reach the controller with the next ACK's sample.
    void markLost(std::uint64_t index, bool reported = true) {
        sentSegment& s = board[index];
        if (s.lost || s.sacked) return;
        s.lost = true;
        pipe -= static_cast<std::uint64_t>(s.end - s.start);
        if (reported) lostUnreported += static_cast<std::uint64_t>(s.end - s.start);
        ++lostPending;
        board.leaveFlight(index);
        board.queueLost(index);
    }
    // Everything outstanding is presumed lost, SACKed data included, since the receiver may have thrown
    // away what it reported.
    void presumeAllLost() {
        for (auto i = board.first(); i < board.endIndex(); ++i) {
            sentSegment& s = board[i];
            if (s.lost) continue;
            if (s.sacked) {
                s.sacked = false;  // not in flight: nothing to take off the pipe
                s.lost = true;
                ++lostPending;
                board.queueLost(i);
            } else {
                markLost(i, false);  // a timeout says nothing about the loss rate of a round
            }
        }
        sackCacheCount = 0;
    }
    // Nothing more will be sent: the queue and its scoreboard go.
    void release() {
        board.release();
        sackCacheCount = 0;
        pipe = 0;
        lostPending = 0;
        ring.release();
        buffered = 0;
    }
    [[nodiscard]] std::size_t memoryUsed() const { return ring.capacity() + board.memoryUsed(); }

    std::uint32_t iss = 0;
    std::int64_t una = 0;       // SND.UNA
    std::int64_t nxt = 0;       // SND.NXT: the next new position to send
    std::int64_t max = 0;       // highest position sent + 1
    std::uint64_t wnd = 0;      // SND.WND, scaled
    std::uint64_t maxWnd = 0;   // the largest window the peer offered
    std::uint32_t wl1 = 0;      // SND.WL1
    std::uint32_t wl2 = 0;      // SND.WL2
    std::uint8_t wscale = 0;    // the peer's window scale
    byteRing ring;
    std::int64_t ringBase = 1;  // stream position of the ring's first byte
    std::size_t buffered = 0;   // bytes in the ring
    std::size_t capacity = 0;   // the send buffer's limit
    bool finQueued = false;     // shutdownSend or close: a FIN follows the data
    bool finSent = false;
    scoreboard board;
    std::array<seqRange, maxSackBlocks> sackCache{};  // the blocks of the last ACK, already walked
    std::size_t sackCacheCount = 0;
    std::uint64_t pipe = 0;            // bytes in flight (not SACKed, not marked lost)
    std::uint64_t lostPending = 0;     // segments marked lost and not yet resent
    std::uint64_t lostUnreported = 0;  // bytes marked lost since the controller last heard
};

}  // namespace netstack
