// Prefix table for cryptokey routing.
#include "wg/allowed_ips.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace wg {
namespace {

// Turns prefix text into masked keys and finds the owner of an address by longest match. Parsing
// and lookup share the same masking, so a stored prefix and an address inside it yield identical
// 16-byte keys. Tables are split by family and prefix length, and a lookup probes one table per
// stored length, longest first. Inserts and removals both advance the generation, which tells
// callers that a cached lookup may be stale.
std::array<std::uint8_t, 16> masked(std::span<const std::uint8_t> address, int bits) {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < address.size(); ++i) {
        // For 20 bits, bytes 0 and 1 keep 8 bits, byte 2 keeps 4 (mask 0xf0) and later bytes keep
        // 0.
        int keep = std::clamp(bits - static_cast<int>(i) * 8, 0, 8);
        out[i] = static_cast<std::uint8_t>(address[i] & static_cast<std::uint8_t>(0xff00u >> keep));
    }
    return out;
}

}  // namespace

base::result<ipPrefix> ipPrefix::parse(std::string_view text) {
    auto slash = text.rfind('/');
    if (slash == std::string_view::npos) return base::fail("invalid allowed ip");
    std::string host(text.substr(0, slash));
    auto bitsText = text.substr(slash + 1);
    int bits = -1;
    auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
    // from_chars stops at the first non-digit, so the end check is what rejects "24x"; a negative
    // number passes here and fails the range checks below.
    if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty())
        return base::fail("invalid allowed ip");
    asio::error_code aec;
    auto addr = asio::ip::make_address(host, aec);
    if (aec) return base::fail("invalid allowed ip");
    ipPrefix p;
    if (addr.is_v4()) {
        if (bits < 0 || bits > 32) return base::fail("invalid allowed ip");
        auto b = addr.to_v4().to_bytes();
        p.address = masked(b, bits);
    } else {
        if (bits < 0 || bits > 128) return base::fail("invalid allowed ip");
        p.v6 = true;
        auto b = addr.to_v6().to_bytes();
        p.address = masked(b, bits);
    }
    p.bits = static_cast<std::uint8_t>(bits);
    return p;
}

std::string ipPrefix::string() const {
    std::string host;
    if (v6) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), address.data(), 16);
        host = asio::ip::address_v6(b).to_string();
    } else {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), address.data(), 4);
        host = asio::ip::address_v4(b).to_string();
    }
    return host + "/" + std::to_string(bits);
}

std::size_t allowedIps::keyHash::operator()(const std::array<std::uint8_t, 16>& a) const noexcept {
    std::uint64_t h = 1469598103934665603ULL;
    for (auto b : a) h = (h ^ b) * 1099511628211ULL;
    return static_cast<std::size_t>(h);
}

void allowedIps::insert(const ipPrefix& prefix, peer* owner) {
    ++generation_;
    // An existing prefix is overwritten, which moves it to the new owner. The address must already
    // be masked, or lookup would not find it.
    byLength_[prefix.v6][prefix.bits][prefix.address] = owner;
}

void allowedIps::removePeer(const peer* owner) {
    ++generation_;
    for (auto& family : byLength_) {
        for (auto it = family.begin(); it != family.end();) {
            std::erase_if(it->second, [&](const auto& e) { return e.second == owner; });
            // Empty tables are dropped so that lookup does not probe lengths without prefixes.
            it = it->second.empty() ? family.erase(it) : std::next(it);
        }
    }
}

std::vector<ipPrefix> allowedIps::prefixesOf(const peer* owner) const {
    std::vector<ipPrefix> out;
    for (int v6 = 0; v6 < 2; ++v6)
        for (const auto& [bits, t] : byLength_[v6])
            for (const auto& [addr, p] : t)
                if (p == owner) out.push_back({v6 == 1, addr, static_cast<std::uint8_t>(bits)});
    return out;
}

peer* allowedIps::lookup(std::span<const std::uint8_t> address) const {
    if (address.size() != 4 && address.size() != 16) return nullptr;
    const auto& family = byLength_[address.size() == 16];
    for (const auto& [bits, t] : family) {
        auto it = t.find(masked(address, bits));
        if (it != t.end()) return it->second;
    }
    return nullptr;
}

}  // namespace wg
