// The outbound packets of one flush, built in place in one growing arena and handed to the output together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace netstack {

class packetBatch {
public:
    // Room for a packet of up to `maxLength` bytes; valid until commit() or the next reserve().
    std::uint8_t* reserve(std::size_t maxLength);
    // Ends the packet begun by the last reserve() at `length` bytes.
    void commit(std::size_t length);
    [[nodiscard]] std::size_t size() const { return offsets_.size(); }
    [[nodiscard]] bool empty() const { return offsets_.empty(); }
    // Views of every packet, valid until the next reserve() or clear().
    [[nodiscard]] std::span<const std::span<const std::uint8_t>> packets();
    void clear();

private:
    std::unique_ptr<std::uint8_t[]> arena_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::vector<std::pair<std::size_t, std::size_t>> offsets_;  // start and length of each packet
    std::vector<std::span<const std::uint8_t>> views_;
};

}  // namespace netstack
