// Endpoint texts with a literal address, as nodes exchange them: "192.0.2.7:41641" or
// "[2001:db8::7]:41641" (an IPv6 zone may follow the address inside the brackets). No name is
// ever looked up here.
#pragma once

#include "base/asio_config.h"
// clang-format off
#include <asio/ip/udp.hpp>
// clang-format on
#include <optional>
#include <string_view>

namespace corvane {

// The endpoint, unmapped (an IPv4-mapped IPv6 address comes back as plain IPv4); empty for a host
// name, a missing or non-decimal port, a port above 65535, an IPv6 address without brackets, an
// IPv4 address inside brackets, or any blank.
[[nodiscard]] std::optional<asio::ip::udp::endpoint> parseLiteralEndpoint(std::string_view text);

}  // namespace corvane
