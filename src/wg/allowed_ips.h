// Cryptokey routing: IPv4 and IPv6 prefixes mapped to peers, longest prefix wins.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace wg {

class peer;

struct ipPrefix {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes; bits past the length are zero
    std::uint8_t bits = 0;

    // "a.b.c.d/n" or "v6addr/n"; host bits are cleared.
    [[nodiscard]] static base::result<ipPrefix> parse(std::string_view text);
    [[nodiscard]] std::string string() const;
    friend bool operator==(const ipPrefix&, const ipPrefix&) = default;
};

class allowedIps {
public:
    // Adds or moves the prefix to the peer.
    void insert(const ipPrefix& prefix, peer* owner);
    void removePeer(const peer* owner);
    [[nodiscard]] std::vector<ipPrefix> prefixesOf(const peer* owner) const;
    // The peer whose prefix holds the address (4 or 16 bytes) with the most bits, or null.
    [[nodiscard]] peer* lookup(std::span<const std::uint8_t> address) const;
    // Changes with every insert and removal, never zero, so callers can tell a cached lookup stale.
    [[nodiscard]] std::uint64_t generation() const { return generation_; }

private:
    struct keyHash {
        std::size_t operator()(const std::array<std::uint8_t, 16>& a) const noexcept;
    };
    using table = std::unordered_map<std::array<std::uint8_t, 16>, peer*, keyHash>;
    // Per family, prefix length (longest first) to masked address to owner.
    std::map<int, table, std::greater<>> byLength_[2];
    std::uint64_t generation_ = 1;
};

}  // namespace wg
