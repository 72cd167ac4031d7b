// The place a relay connection comes from, for per-source bounds: an IPv4 address (also when it
// arrives mapped into IPv6), or the /64 an IPv6 address belongs to, since one host is handed a whole
// /64 and can pick any address inside it.
#pragma once

#include <asio.hpp>

#include <array>
#include <compare>
#include <cstdint>

namespace corvane {

struct sourceAddress {
    bool v6 = false;
    std::array<std::uint8_t, 8> bytes{};  // IPv4: the first 4; IPv6: the /64 prefix
    auto operator<=>(const sourceAddress&) const = default;
};

[[nodiscard]] sourceAddress sourceOf(const asio::ip::address& a);

}  // namespace corvane
