// The receive side's reassembly, reading and reports: see tcp_receive_side.h.
#include "netstack/tcp_receive_side.h"

#include "netstack/tcp_defaults.h"

namespace netstack {

namespace {
constexpr std::size_t minOutOfOrderRanges = 512;
}  // namespace

std::optional<tcpReceiveSide::piece> tcpReceiveSide::newInWindow(const tcpSegment& seg, std::int64_t seqPos) {
    piece p{seqPos, seg.payload};
    if (p.start < nxt) {
        auto skip = static_cast<std::size_t>(nxt - p.start);
        dsack = sackBlock{seg.seq, seg.seq + static_cast<std::uint32_t>(std::min(skip, p.data.size()))};
        if (skip >= p.data.size()) return std::nullopt;
        p.data = p.data.subspan(skip);
        p.start = nxt;
    }
    if (p.end() > adv) {
        if (p.start >= adv) return std::nullopt;
        p.data = p.data.first(static_cast<std::size_t>(adv - p.start));
    }
    return p;
}

void tcpReceiveSide::place(std::int64_t start, std::span<const std::uint8_t> data, std::uint32_t mss) {
    std::int64_t end = start + static_cast<std::int64_t>(data.size());
    // The ring holds what has arrived, up to the highest byte: it grows with the data, not the window.
    std::int64_t highest = std::max(nxt, end);
    if (!outOfOrder.empty()) highest = std::max(highest, outOfOrder.back().end);
    std::int64_t kept = nxt;
    if (!outOfOrder.empty()) kept = std::max(kept, outOfOrder.back().end);
    ring.ensure(static_cast<std::size_t>(highest - readPos), static_cast<std::size_t>(kept - readPos),
                capacity + capacity / 4);
    // Write only the bytes not already held: the first copy to arrive wins.
    std::int64_t cursor = start;
    auto it = std::lower_bound(outOfOrder.begin(), outOfOrder.end(), start,
                               [](const seqRange& iv, std::int64_t pos) { return iv.end < pos; });
    for (auto scan = it; scan != outOfOrder.end() && scan->start < end && cursor < end; ++scan) {
        if (scan->start > cursor) {
            ring.writeAt(static_cast<std::size_t>(cursor - readPos),
                         data.subspan(static_cast<std::size_t>(cursor - start),
                                      static_cast<std::size_t>(scan->start - cursor)));
        }
        cursor = std::max(cursor, scan->end);
    }
    if (cursor < end) {
        ring.writeAt(static_cast<std::size_t>(cursor - readPos), data.subspan(static_cast<std::size_t>(cursor - start)));
    }
    if (start == nxt) {
        return;  // in order: the caller advances over it and merges what follows
    }
    // Insert [start, end), merging neighbours that touch or overlap.
    seqRange merged{start, end};
    auto first = it;
    auto last = first;
    while (last != outOfOrder.end() && last->start <= end) {
        merged.start = std::min(merged.start, last->start);
        merged.end = std::max(merged.end, last->end);
        ++last;
    }
    // Too fragmented: forget the new piece (the sender resends it) rather than grow without bound. A
    // window can hold a hole after every other full segment; smaller pieces do not earn more ranges.
    std::size_t rangeLimit = std::max(minOutOfOrderRanges, capacity / (2 * std::size_t{mss}));
    if (first == last && outOfOrder.size() >= rangeLimit) return;
    auto pos = outOfOrder.erase(first, last);
    outOfOrder.insert(pos, merged);
    sackPending.push_back(merged.start);
    if (sackPending.size() > 64) sackPending.erase(sackPending.begin());
}

void tcpReceiveSide::advanceInOrder(std::int64_t end, timePoint now) {
    nxt = end;
    auto reached = outOfOrder.begin();
    for (; reached != outOfOrder.end() && reached->start <= nxt; ++reached) nxt = std::max(nxt, reached->end);
    outOfOrder.erase(outOfOrder.begin(), reached);
    readable = static_cast<std::size_t>(nxt - readPos);
    if (!gatherUntil) {
        gatherUntil = now + tcpDefaults::readGatherLimit;
    } else if (now >= *gatherUntil) {
        pushedTo = nxt;  // waited long enough: what is there goes to the reader
    }
}

std::size_t tcpReceiveSide::take(std::span<std::uint8_t> out) {
    std::size_t n = std::min(out.size(), readable);
    if (n == 0) return 0;
    ring.readAt(0, out.first(n));
    ring.consume(n);
    readable -= n;
    readPos += static_cast<std::int64_t>(n);
    if (readable == 0) gatherUntil.reset();  // the next data starts a gathering of its own
    readerWaits = false;
    return n;
}

bool tcpReceiveSide::gathering() const {
    if (readable == 0 || !gatherUntil || finReceived || pushedTo > readPos) return false;
    // A quarter of the buffer at most, so a small window never waits on a reader that waits on it.
    return readable < std::min(tcpDefaults::readGather, std::max<std::size_t>(capacity / 4, 1));
}

std::uint16_t tcpReceiveSide::advertise(std::uint32_t mss) {
    std::int64_t free = static_cast<std::int64_t>(capacity) - static_cast<std::int64_t>(readable);
    std::int64_t candidate = nxt + std::max<std::int64_t>(free, 0);
    // Move the right edge only in worthwhile steps (receiver-side silly window avoidance), never back.
    std::int64_t step = std::min<std::int64_t>(mss, static_cast<std::int64_t>(capacity / 2));
    if (candidate - adv >= step || (adv <= nxt && candidate > adv && free >= step)) adv = std::max(adv, candidate);
    // Scaling rounds down: rounding up on every ACK would creep the edge past the buffer.
    std::int64_t window = std::max<std::int64_t>(adv - nxt, 0);
    return static_cast<std::uint16_t>(std::min<std::int64_t>(window >> wscale, 0xffff));
}

bool tcpReceiveSide::addSackBlocks(tcpOptions& options, std::size_t room) {
    bool timestamps = options.timestamp.has_value();
    std::size_t limit = std::min<std::size_t>(timestamps ? 3 : 4, room);
    options.sackCount = 0;
    if (dsack && limit > 0) options.sack[options.sackCount++] = *dsack;
    // The out-of-order range holding `pos`, if it is still out of order.
    auto rangeAt = [&](std::int64_t pos) -> const seqRange* {
        if (pos < nxt) return nullptr;
        auto it = std::upper_bound(outOfOrder.begin(), outOfOrder.end(), pos,
                                   [](std::int64_t p, const seqRange& iv) { return p < iv.start; });
        if (it == outOfOrder.begin()) return nullptr;
        --it;
        return pos < it->end ? &*it : nullptr;
    };
    auto add = [&](const seqRange* iv) {
        if (!iv || options.sackCount >= limit) return false;
        sackBlock block{wrapSeq(iv->start, irs), wrapSeq(iv->end, irs)};
        for (std::size_t k = 0; k < options.sackCount; ++k) {
            if (options.sack[k] == block) return false;
        }
        options.sack[options.sackCount++] = block;
        return true;
    };
    // Ranges that changed since the last report go first, newest first: a batch can change several, and
    // one the sender never hears of is resent for nothing. Then the ranges reported lately (each is
    // repeated a few times, in case an ACK is lost), then the highest.
    while (!sackPending.empty() && options.sackCount < limit) {
        std::int64_t pos = sackPending.back();
        sackPending.pop_back();
        if (const seqRange* iv = rangeAt(pos); add(iv)) {
            std::erase(sackHistory, iv->start);
            sackHistory.insert(sackHistory.begin(), iv->start);
        }
    }
    for (std::int64_t pos : sackHistory) add(rangeAt(pos));
    for (auto it = outOfOrder.rbegin(); it != outOfOrder.rend() && options.sackCount < limit; ++it) add(&*it);
    std::erase_if(sackHistory, [&](std::int64_t pos) { return rangeAt(pos) == nullptr; });
    if (sackHistory.size() > 8) sackHistory.resize(8);
    return sackPending.empty() && options.sackCount >= pendingSackBlocks(timestamps);
}

}  // namespace netstack
