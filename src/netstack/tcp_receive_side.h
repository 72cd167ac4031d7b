// A connection's receive side: the receive ring with the bytes the application has not read and those placed
// ahead of a gap, RCV.NXT and the right edge advertised, the ranges out of order with what SACK still has to
// report of them, the peer's FIN, and the gathering that lets unpushed data wait a little for more before a
// reader is woken. Positions count from the peer's ISN (IRS): its SYN is position 0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "netstack/byte_ring.h"
#include "netstack/seq.h"
#include "netstack/types.h"
#include "netstack/wire.h"

namespace netstack {

struct tcpReceiveSide {
    // Payload bytes and the position of the first.
    struct piece {
        std::int64_t start = 0;
        std::span<const std::uint8_t> data;
        [[nodiscard]] std::int64_t end() const { return start + static_cast<std::int64_t>(data.size()); }
    };
    // The peer's SYN carried `irs`: the next byte expected is the first after it.
    void begin(std::uint32_t initial) {
        irs = initial;
        nxt = 1;
        readPos = 1;
        adv = 1;
    }
    // The part of a segment's payload (at `seqPos`) that is new and inside the window: bytes below RCV.NXT
    // are noted for a duplicate report, bytes beyond the advertised edge dropped. Empty when none is left.
    std::optional<piece> newInWindow(const tcpSegment& seg, std::int64_t seqPos);
    // Writes `data` at `start` (within the window), into a gap or at RCV.NXT; the bytes of a range already
    // held stay as they were. A piece beyond a gap is forgotten when too many ranges are held already.
    void place(std::int64_t start, std::span<const std::uint8_t> data, std::uint32_t mss);
    // Data placed at RCV.NXT reached `end`: RCV.NXT moves over it and the ranges it now touches, and the
    // bytes become readable.
    void advanceInOrder(std::int64_t end, timePoint now);
    // The FIN (at RCV.NXT) is taken: it occupies one position.
    void takeFin() {
        ++nxt;
        finReceived = true;
        pendingFin.reset();
    }
    // Copies out and consumes up to out.size() readable bytes; returns how many.
    std::size_t take(std::span<std::uint8_t> out);
    // The window to advertise now, scaled; moves the advertised edge when that is worthwhile.
    std::uint16_t advertise(std::uint32_t mss);

    // Readable data still waits for more before a reader is woken (see connection::readDue).
    [[nodiscard]] bool gathering() const;
    [[nodiscard]] bool readDue(std::size_t wanted, timePoint now) const {
        return readable >= wanted || !gathering() || now >= *gatherUntil;
    }
    bool waitForGathering() {
        if (readerWaits || !gathering()) return false;
        readerWaits = true;
        return true;
    }
    // The gathering's end, when a reader waits for it.
    [[nodiscard]] std::optional<timePoint> gatherWakeAt() const {
        return readerWaits && gathering() ? gatherUntil : std::nullopt;
    }
    // The gathering's time is up: what is readable goes to the reader.
    void endGatheringIfDue(timePoint now) {
        if (gathering() && now >= *gatherUntil) pushedTo = nxt;
    }

    // SACK blocks due in the next ACK: a duplicate report and the ranges out of order, as many as fit
    // beside the timestamp option or not.
    [[nodiscard]] std::size_t pendingSackBlocks(bool timestamps) const {
        return std::min<std::size_t>(timestamps ? 3 : 4, (dsack ? 1 : 0) + outOfOrder.size());
    }
    // Fills in at most `room` SACK blocks; true when every pending one went in.
    bool addSackBlocks(tcpOptions& options, std::size_t room);

    // Nothing more will be reassembled: out-of-order ranges and their reports go.
    void release() {
        outOfOrder.clear();
        sackPending = {};
        sackHistory = {};
    }
    // The bookkeeping of ranges beside the ring.
    [[nodiscard]] std::size_t rangesMemory() const {
        return outOfOrder.capacity() * sizeof(seqRange) +
               (sackPending.capacity() + sackHistory.capacity()) * sizeof(std::int64_t);
    }

    std::uint32_t irs = 0;
    std::int64_t nxt = 0;      // RCV.NXT
    std::int64_t adv = 0;      // right edge we advertised (RCV.NXT + RCV.WND when sent); never moves back
    std::int64_t readPos = 1;  // position of the ring's first byte (next byte the application reads)
    std::uint8_t wscale = 0;   // our window scale
    byteRing ring;
    std::size_t capacity = 0;  // the receive buffer's limit
    std::size_t readable = 0;  // in-order bytes the application has not read
    std::vector<seqRange> outOfOrder;  // sorted, disjoint ranges placed beyond RCV.NXT
    std::optional<std::int64_t> pendingFin;  // a FIN seen beyond RCV.NXT
    bool finReceived = false;
    std::optional<sackBlock> dsack;  // a duplicate to report in the next ACK
    std::vector<std::int64_t> sackPending;  // out-of-order ranges changed since last reported (a position in each)
    std::vector<std::int64_t> sackHistory;  // ranges reported lately, newest first
    std::int64_t pushedTo = 0;  // the end of the highest segment that came with PSH
    std::optional<timePoint> gatherUntil;  // readable data waits for more at most until then
    bool readerWaits = false;  // a reader waits for the gathering to end
};

}  // namespace netstack
