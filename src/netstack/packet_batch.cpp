// A flush's packets in one arena: no allocation per packet, one hand-over per flush.
#include "netstack/packet_batch.h"

#include <algorithm>
#include <cstring>

namespace netstack {

std::uint8_t* packetBatch::reserve(std::size_t maxLength) {
    if (used_ + maxLength > capacity_) {
        // Grows geometrically; offsets stay valid because packets are addressed by position.
        std::size_t grown = std::max({capacity_ * 2, used_ + maxLength, std::size_t{64} * 1024});
        auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
        if (used_ > 0) std::memcpy(fresh.get(), arena_.get(), used_);
        arena_ = std::move(fresh);
        capacity_ = grown;
    }
    return arena_.get() + used_;
}

void packetBatch::commit(std::size_t length) {
    offsets_.emplace_back(used_, length);
    used_ += length;
}

std::span<const std::span<const std::uint8_t>> packetBatch::packets() {
    views_.clear();
    for (const auto& [start, length] : offsets_) views_.emplace_back(arena_.get() + start, length);
    return views_;
}

void packetBatch::clear() {
    offsets_.clear();
    views_.clear();
    used_ = 0;
}

}  // namespace netstack
