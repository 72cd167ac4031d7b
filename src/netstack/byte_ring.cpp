// Circular byte buffer with offset-addressed reads and writes.
#include "netstack/byte_ring.h"

#include <algorithm>
#include <cstring>

namespace netstack {

namespace {
// Keeps bytes in one heap block reused in a circle, with head_ marking the read position. Each
// access turns an offset from head_ into an index and splits where the block ends. No count of
// held bytes is kept, so callers track it and call ensure before writing further.
constexpr std::size_t smallest = 4096;
}  // namespace

// Offsets stay below the capacity, so one subtraction wraps any sum of two.
std::size_t byteRing::wrap(std::size_t position) const {
    return position >= capacity_ ? position - capacity_ : position;
}

void byteRing::ensure(std::size_t needed, std::size_t keep, std::size_t limit) {
    if (needed <= capacity_) return;
    // With capacity 4096, needed 5000 and limit 6000, doubling gives 8192 and the next line cuts
    // it to 6000.
    std::size_t grown = std::max({needed, 2 * capacity_, smallest});
    grown = std::min(grown, std::max(needed, limit));
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    // Reads through the old block, head_ and capacity_, so it must run before they are replaced.
    if (keep > 0) readAt(0, std::span(fresh.get(), keep));
    data_ = std::move(fresh);
    capacity_ = grown;
    head_ = 0;
}

void byteRing::writeAt(std::size_t offset, std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    std::size_t start = wrap(head_ + offset);
    // With capacity 4096, head_ 4000 and offset 50, 100 bytes split into 46 at index 4050 and 54
    // at index 0.
    std::size_t first = std::min(data.size(), capacity_ - start);
    std::memcpy(data_.get() + start, data.data(), first);
    if (first < data.size()) std::memcpy(data_.get(), data.data() + first, data.size() - first);
}

void byteRing::readAt(std::size_t offset, std::span<std::uint8_t> out) const {
    if (out.empty()) return;
    std::size_t start = wrap(head_ + offset);
    std::size_t first = std::min(out.size(), capacity_ - start);
    std::memcpy(out.data(), data_.get() + start, first);
    if (first < out.size()) std::memcpy(out.data() + first, data_.get(), out.size() - first);
}

// The pieces point into the ring's storage, so they are valid only until it grows or is released.
std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> byteRing::view(std::size_t offset,
                                                                                       std::size_t length) const {
    if (length == 0) return {};
    std::size_t start = wrap(head_ + offset);
    std::size_t first = std::min(length, capacity_ - start);
    return {std::span<const std::uint8_t>(data_.get() + start, first),
            std::span<const std::uint8_t>(data_.get(), length - first)};
}

void byteRing::consume(std::size_t n) {
    if (capacity_ == 0) return;
    head_ = wrap(head_ + n);
}

void byteRing::release() {
    data_.reset();
    capacity_ = 0;
    head_ = 0;
}

}  // namespace netstack
