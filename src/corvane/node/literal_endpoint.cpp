// Parsing of literal endpoint texts.
#include "corvane/node/literal_endpoint.h"

#include <charconv>
#include <string>

#include "corvane/stun.h"

namespace corvane {

namespace {

// The range check after each digit keeps value below 655360 before it is tested, so a long run of
// digits cannot wrap it: "65536" fails at its last digit. Leading zeros pass ("00080" gives 80),
// and so does port 0.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<asio::ip::udp::endpoint> parseLiteralEndpoint(std::string_view text) {
    std::string_view host, port;
    bool bracketed = text.starts_with('[');
    if (bracketed) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:80" the closing bracket is at index 4, so the host is the three characters
        // "::1" and the port starts at index 6.
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // Splitting at the last colon leaves the others in the host: "::1:80" gives "::1", which
        // the IPv4 parser below refuses, so IPv6 needs brackets.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    auto number = parsePort(port);
    if (!number || host.empty()) return std::nullopt;
    // The platform's parsers take blanks in some places; an exchanged endpoint never has one.
    if (host.find_first_of(" \t\r\n\v\f") != std::string_view::npos || host.ends_with('%')) return std::nullopt;
    asio::error_code ec;
    std::string hostText(host);
    if (bracketed) {
        auto a = asio::ip::make_address_v6(hostText, ec);
        if (ec) return std::nullopt;
        return asio::ip::udp::endpoint(unmap(a), *number);
    }
    auto a = asio::ip::make_address_v4(hostText, ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(a, *number);
}

}  // namespace corvane
