// A growable circular byte buffer addressed by offset from its read position; the send queue and the receive
// queue (including out-of-order bytes placed ahead of the readable ones) live in one each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace netstack {

class byteRing {
public:
    [[nodiscard]] std::size_t capacity() const { return capacity_; }
    // Makes room for offsets [0, needed), keeping the bytes at [0, keep). Grows to at least twice the old
    // capacity (so a growing stream copies each byte a bounded number of times), but not beyond `limit`
    // unless `needed` requires it.
    void ensure(std::size_t needed, std::size_t keep, std::size_t limit);
    // Copies bytes in at `offset` from the read position; offset + size must fit the capacity.
    void writeAt(std::size_t offset, std::span<const std::uint8_t> data);
    // Copies bytes out from `offset`.
    void readAt(std::size_t offset, std::span<std::uint8_t> out) const;
    // The bytes at [offset, offset + length) as up to two contiguous pieces.
    [[nodiscard]] std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> view(
        std::size_t offset, std::size_t length) const;
    // Moves the read position forward.
    void consume(std::size_t n);
    // Frees the storage (the connection no longer needs it, or holds nothing for now).
    void release();

private:
    [[nodiscard]] std::size_t wrap(std::size_t position) const;

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
};

}  // namespace netstack
