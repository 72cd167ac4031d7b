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
    // Grows to at least `capacity` bytes, keeping the bytes at offsets [0, keep).
    void reserve(std::size_t capacity, std::size_t keep);
    // Copies bytes in at `offset` from the read position; offset + size must fit the capacity.
    void writeAt(std::size_t offset, std::span<const std::uint8_t> data);
    // Copies bytes out from `offset`.
    void readAt(std::size_t offset, std::span<std::uint8_t> out) const;
    // The bytes at [offset, offset + length) as up to two contiguous pieces.
    [[nodiscard]] std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> view(
        std::size_t offset, std::size_t length) const;
    // Moves the read position forward.
    void consume(std::size_t n);
    // Frees the storage (the connection no longer needs it).
    void release();

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
};

}  // namespace netstack
