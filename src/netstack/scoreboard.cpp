// The sender's scoreboard: a ring of segments in sequence order, a list through it in transmission order,
// and a heap of lost segments.
#include "netstack/scoreboard.h"

#include <algorithm>

namespace netstack {

void scoreboard::grow() {
    // Doubling keeps the copies per segment bounded however far the window grows.
    std::size_t grown = std::max<std::size_t>(64, capacity_ * 2);
    auto fresh = std::make_unique<sentSegment[]>(grown);
    for (std::uint64_t i = head_; i < tail_; ++i) fresh[i & (grown - 1)] = (*this)[i];
    slots_ = std::move(fresh);
    capacity_ = grown;
    mask_ = grown - 1;
}

void scoreboard::push(const sentSegment& segment) {
    if (size() == capacity_) grow();
    std::uint64_t i = tail_++;
    (*this)[i] = segment;
    (*this)[i].inFlight = false;
    appendToFlight(i);
}

void scoreboard::popFront() {
    leaveFlight(head_);
    ++head_;
    if (empty()) {
        // Nothing held: the running index may start over, and the lost queue holds only stale entries.
        head_ = tail_ = 0;
        lost_ = {};
    }
}

std::uint64_t scoreboard::firstEndingAfter(std::int64_t position) const {
    std::uint64_t low = head_;
    std::uint64_t high = tail_;
    while (low < high) {
        std::uint64_t mid = low + (high - low) / 2;
        if ((*this)[mid].end <= position) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low;
}

std::uint64_t scoreboard::startingAt(std::int64_t position) const {
    std::uint64_t i = firstEndingAfter(position);
    return i < tail_ && (*this)[i].start == position ? i : none;
}

void scoreboard::appendToFlight(std::uint64_t i) {
    auto& s = (*this)[i];
    s.inFlight = true;
    s.olderSent = newest_;
    s.newerSent = none;
    if (newest_ != none) {
        (*this)[newest_].newerSent = i;
    } else {
        oldest_ = i;
    }
    newest_ = i;
}

void scoreboard::leaveFlight(std::uint64_t i) {
    auto& s = (*this)[i];
    if (!s.inFlight) return;
    s.inFlight = false;
    if (s.olderSent != none) {
        (*this)[s.olderSent].newerSent = s.newerSent;
    } else {
        oldest_ = s.newerSent;
    }
    if (s.newerSent != none) {
        (*this)[s.newerSent].olderSent = s.olderSent;
    } else {
        newest_ = s.olderSent;
    }
}

void scoreboard::sentAgain(std::uint64_t i) {
    leaveFlight(i);
    appendToFlight(i);
}

void scoreboard::queueLost(std::uint64_t i) { lost_.push(i); }

std::uint64_t scoreboard::lowestLost() {
    while (!lost_.empty()) {
        std::uint64_t i = lost_.top();
        if (i >= head_ && i < tail_ && (*this)[i].lost) return i;
        lost_.pop();
    }
    return none;
}

void scoreboard::release() {
    slots_.reset();
    capacity_ = 0;
    mask_ = 0;
    head_ = tail_ = 0;
    oldest_ = newest_ = none;
    lost_ = {};
}

std::size_t scoreboard::memoryUsed() const {
    // The lost queue is counted by its entries (a few per segment at most).
    return capacity_ * sizeof(sentSegment) + lost_.size() * sizeof(std::uint64_t);
}

}  // namespace netstack
