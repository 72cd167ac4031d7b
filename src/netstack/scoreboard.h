// The sender's record of segments sent and not yet cumulatively acknowledged. Three views, each kept so that
// an ACK costs about what it newly acknowledges, however large the window:
//   - by sequence (a ring addressed by a running index): cumulative ACKs pop the front, SACK blocks and
//     retransmissions find segments by binary search;
//   - by time of the latest transmission (a list through the segments still in flight): loss detection
//     walks it from the oldest and stops at the first segment not yet due;
//   - the lost segments waiting to be resent, lowest sequence first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <queue>
#include <vector>

#include "netstack/types.h"

namespace netstack {

struct sentSegment {
    std::int64_t start = 0;  // stream positions (0 is the SYN), end exclusive
    std::int64_t end = 0;
    timePoint sentAt{};
    std::uint32_t tsVal = 0;
    bool fin = false;
    bool sacked = false;
    bool lost = false;
    bool retransmitted = false;
    bool countedDelivered = false;  // already counted as delivered (SACKed before a timeout forgot it)
    bool appLimited = false;
    // Delivery-rate snapshot taken when sent.
    std::uint64_t delivered = 0;
    timePoint deliveredTime{};
    timePoint firstSentTime{};

    // The time order, by running index; maintained by the scoreboard.
    bool inFlight = false;
    std::uint64_t olderSent = 0;
    std::uint64_t newerSent = 0;
};

class scoreboard {
public:
    static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

    [[nodiscard]] bool empty() const { return head_ == tail_; }
    [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(tail_ - head_); }
    // Running indices: [first(), endIndex()) are the segments held, in sequence order.
    [[nodiscard]] std::uint64_t first() const { return head_; }
    [[nodiscard]] std::uint64_t endIndex() const { return tail_; }
    sentSegment& operator[](std::uint64_t i) { return slots_[i & mask_]; }
    const sentSegment& operator[](std::uint64_t i) const { return slots_[i & mask_]; }
    sentSegment& front() { return (*this)[head_]; }
    sentSegment& back() { return (*this)[tail_ - 1]; }

    // Appends a segment just sent for the first time: the newest in both orders.
    void push(const sentSegment& segment);
    // Drops the oldest segment (cumulatively acknowledged).
    void popFront();
    // The first segment that ends beyond `position`, or endIndex().
    [[nodiscard]] std::uint64_t firstEndingAfter(std::int64_t position) const;
    // The segment starting exactly at `position`, or none.
    [[nodiscard]] std::uint64_t startingAt(std::int64_t position) const;

    // Time order of the segments in flight (neither SACKed nor waiting as lost).
    void sentAgain(std::uint64_t i);  // retransmitted: now the newest
    void leaveFlight(std::uint64_t i);
    [[nodiscard]] std::uint64_t oldestInFlight() const { return oldest_; }
    [[nodiscard]] std::uint64_t newerInFlight(std::uint64_t i) const { return (*this)[i].newerSent; }

    // Lost segments waiting to be resent.
    void queueLost(std::uint64_t i);
    // The lowest segment still marked lost, or none; entries no longer lost are dropped on the way.
    [[nodiscard]] std::uint64_t lowestLost();

    // Forgets everything and frees the storage.
    void release();
    [[nodiscard]] std::size_t memoryUsed() const;

private:
    void grow();
    void appendToFlight(std::uint64_t i);

    std::unique_ptr<sentSegment[]> slots_;
    std::size_t capacity_ = 0;  // zero or a power of two
    std::uint64_t mask_ = 0;
    std::uint64_t head_ = 0;
    std::uint64_t tail_ = 0;
    std::uint64_t oldest_ = none;  // time order: oldest and newest in flight
    std::uint64_t newest_ = none;
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> lost_;
};

}  // namespace netstack
