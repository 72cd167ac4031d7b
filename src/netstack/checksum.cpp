// The Internet checksum: 64-bit accumulation with folding, plus a slow reference for tests.
#include "netstack/checksum.h"

#include <cstring>

namespace netstack {

// Sums data as words in the machine's own byte order, which works because a ones' complement sum
// only swaps its bytes when the words are swapped. checksumAdd can be chained over several pieces,
// then checksumFinish folds and inverts the total, and storeChecksum writes it back in the same
// native order. An odd last byte is padded with zero, so every piece but the last must have even
// length.
std::uint64_t checksumAdd(std::uint64_t sum, std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    // Four 32-bit words per step into a 64-bit accumulator: carries collect in the top half.
    while (n >= 32) {
        std::uint32_t w[8];
        std::memcpy(w, p, 32);
        std::uint64_t a = std::uint64_t{w[0]} + w[1] + w[2] + w[3];
        std::uint64_t b = std::uint64_t{w[4]} + w[5] + w[6] + w[7];
        sum += a;
        // A sum smaller than what was just added has wrapped; the lost carry is worth 1 in ones'
        // complement, so it is added back.
        if (sum < a) ++sum;
        sum += b;
        if (sum < b) ++sum;
        p += 32;
        n -= 32;
    }
    while (n >= 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        sum += w;
        if (sum < w) ++sum;
        p += 4;
        n -= 4;
    }
    if (n >= 2) {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        sum += w;
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        std::uint8_t pair[2] = {*p, 0};
        std::uint16_t w;
        std::memcpy(&w, pair, 2);
        sum += w;
    }
    return sum;
}

std::uint16_t checksumFinish(std::uint64_t sum) {
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffffffu) + (sum >> 32);
    // One fold can carry again: 0x1fffe becomes 0xffff here, while 0x1ffff becomes 0x10000 and
    // needs the next fold to reach 1.
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xffffu);
}

std::uint64_t pseudoHeaderSum(const ipv6Address& source, const ipv6Address& destination, std::uint8_t protocol,
                              std::uint32_t length) {
    // The length is laid out high byte first, as on the wire, because checksumAdd loads bytes in
    // memory order.
    std::uint8_t tail[8] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                            static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
                            0, 0, 0, protocol};
    std::uint64_t sum = checksumAdd(0, source);
    sum = checksumAdd(sum, destination);
    return checksumAdd(sum, tail);
}

void storeChecksum(std::uint8_t* p, std::uint16_t value) { std::memcpy(p, &value, 2); }

// Over a received packet with its checksum in place, an intact one gives 0; to compute a new
// checksum, the field must be zero first.
std::uint16_t upperLayerChecksum(const ipv6Address& source, const ipv6Address& destination, std::uint8_t protocol,
                                 std::span<const std::uint8_t> packet) {
    auto sum = pseudoHeaderSum(source, destination, protocol, static_cast<std::uint32_t>(packet.size()));
    return checksumFinish(checksumAdd(sum, packet));
}

std::uint16_t checksumReference(std::span<const std::uint8_t> data, std::uint32_t initial) {
    std::uint32_t sum = initial;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Even positions are high bytes, so 01 02 03 sums to 0x0102 + 0x0300 = 0x0402 and returns
        // 0xfbfd. On a little-endian machine checksumFinish returns the same value byte-swapped.
        sum += (i % 2 == 0) ? std::uint32_t{data[i]} << 8 : data[i];
        sum = (sum & 0xffffu) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum & 0xffffu);
}

}  // namespace netstack
